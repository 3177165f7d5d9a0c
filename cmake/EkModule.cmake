# ek_add_module(<name> SOURCES <files...> [LIBRARIES <libs...>] [INCLUDES <dirs...>]
#               [OUTPUT_DIRECTORY <dir>] [NO_INSTALL])
#
# Declares one plug-in module: <name>.so (no "lib" prefix) in ek_modules/ beside
# ek-runtime, hidden visibility with only the module entry points exported, linked
# to libeksdk. Test-only modules name a folder of their own and are not installed.
function(ek_add_module name)
  cmake_parse_arguments(ARG "NO_INSTALL" "OUTPUT_DIRECTORY" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${EK_MODULES_OUTPUT_DIR}")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/module.map")
  # The files of a module are compiled as one unit: most of each file's time goes into the headers they share (the
  # camera layer, OpenCV) and the templates they instantiate alike. Names at file scope must therefore differ between
  # the files of a module.
  list(LENGTH ARG_SOURCES source_count)
  if(source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module.map"
    "-Wl,--no-undefined")
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE eksdk ek_processing ek_warnings ${ARG_LIBRARIES})
  # The modules' shared headers, precompiled where the build makes them (modules/CMakeLists.txt).
  if(TARGET ek_module_precompiled AND ARG_OUTPUT_DIRECTORY STREQUAL EK_MODULES_OUTPUT_DIR)
    target_precompile_headers(${name} REUSE_FROM ek_module_precompiled)
  endif()
  if(NOT ARG_NO_INSTALL)
    install(TARGETS ${name} LIBRARY DESTINATION "${EK_MODULES_INSTALL_DIR}")
    # libeksdk (and the simulated bus of a build with it) lie in the installation's lib/, wherever that is.
    file(RELATIVE_PATH libraries "/${EK_MODULES_INSTALL_DIR}" "/lib")
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN/${libraries}")
  endif()
  # The modules users get, for what must cover all of them (their pages' test).
  if(ARG_OUTPUT_DIRECTORY STREQUAL EK_MODULES_OUTPUT_DIR)
    set_property(GLOBAL APPEND PROPERTY EK_PRODUCT_MODULES ${name})
  endif()
endfunction()
