# ek_add_module(<name> SOURCES <files...> [LIBRARIES <libs...>] [INCLUDES <dirs...>])
#
# Declares one plug-in module: <name>.so (no "lib" prefix) in ek_modules/ beside
# ek-runtime, hidden visibility with only the module entry points exported, linked
# to libeksdk.
function(ek_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${EK_MODULES_OUTPUT_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/module.map")
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module.map"
    "-Wl,--no-undefined")
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE eksdk ek_processing ek_warnings ${ARG_LIBRARIES})
  install(TARGETS ${name} LIBRARY DESTINATION "${EK_MODULES_INSTALL_DIR}")
endfunction()
