# ek_add_subdirectories()
#
# Adds every folder of the current source directory that has a CMakeLists.txt, in name order, so
# that a new module, group of modules or test area needs no line in its parent's list.
function(ek_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child ${children})
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
