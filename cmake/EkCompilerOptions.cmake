# Compiler settings shared by every target of the project.

find_program(EK_CCACHE ccache)
if(EK_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${EK_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${EK_CCACHE}")
endif()

# "address,undefined" for the test build, "thread" for the stress build, empty otherwise.
set(EK_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(EK_SANITIZE)
  add_compile_options(-fsanitize=${EK_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${EK_SANITIZE})
  if(EK_SANITIZE MATCHES "undefined")
    # The vptr check compares type_info objects, which modules built with hidden visibility
    # hold privately; across our shared objects it reports objects that are fine.
    add_compile_options(-fno-sanitize-recover=undefined -fno-sanitize=vptr)
  endif()
  if(EK_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence wherever Asio's fenced blocks are
    # inlined; that is a fact about the tool, not a fault of ours, and with warnings as errors it stops the build.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
endif()

option(EK_WERROR "Treat warnings as errors" OFF)

# Warnings for the project's own code (not for generated code).
add_library(ek_warnings INTERFACE)
target_compile_options(ek_warnings INTERFACE -Wall -Wextra $<$<BOOL:${EK_WERROR}>:-Werror>)
