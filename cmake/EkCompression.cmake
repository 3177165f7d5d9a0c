# ek_compression: the LZ4 and Zstandard libraries (Debian's liblz4-dev and libzstd-dev) that the AEDAT 4 code in
# include/ek-processing/io/ compresses packets and data tables with. Include this file wherever a target uses
# that code, and link the target with ek_compression.
if(NOT TARGET ek_compression)
  find_package(PkgConfig REQUIRED)
  # GLOBAL: the writers and readers live in several directories (modules, tests, benchmarks).
  pkg_check_modules(EK_LZ4 REQUIRED IMPORTED_TARGET GLOBAL liblz4)
  pkg_check_modules(EK_ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)

  add_library(ek_compression INTERFACE)
  target_link_libraries(ek_compression INTERFACE PkgConfig::EK_LZ4 PkgConfig::EK_ZSTD)
endif()
