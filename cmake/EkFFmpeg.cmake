# ek_ffmpeg: the FFmpeg libraries (Debian's libavcodec-dev, libavformat-dev, libavutil-dev and libswscale-dev) that
# the video output and live stream modules encode and mux frames with (include/ek-processing/video/). Include this
# file wherever a target uses that code or calls FFmpeg itself, and link the target with ek_ffmpeg.
if(NOT TARGET ek_ffmpeg)
  find_package(PkgConfig REQUIRED)
  # GLOBAL: the modules, their tests and the benchmark live in different directories.
  pkg_check_modules(EK_FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavformat libavutil libswscale)

  add_library(ek_ffmpeg INTERFACE)
  target_link_libraries(ek_ffmpeg INTERFACE PkgConfig::EK_FFMPEG)
endif()
