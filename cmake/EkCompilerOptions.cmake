# Compiler settings shared by every target of the project.

find_program(EK_CCACHE ccache)
if(EK_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${EK_CCACHE}")
  # The modules, and in the test build the tests, compile with precompiled headers (ek_precompiled_headers), which
  # ccache caches only when told that nothing of ours hangs on the macros of the date or on definitions made before
  # the precompiled header, and that a header made in the build (the precompiled one) is fine to hash.
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env
    "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "${EK_CCACHE}")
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
  if(EK_SANITIZE MATCHES "address")
    # Every check site of the sanitizers keeps pointers in static data: a test program holds more than a million of
    # them, which the loader would fix up at every start, and the tests start programs thousands of times. Programs
    # are linked at a fixed address, where the linker fixes them once; with Clang's linker (scripts/common.sh) shared
    # objects keep them in the packed form, which the loader reads many times faster. That linker also warns of the
    # module entries a module leaves out (cmake/module.map names the optional ones too), as its older version did not.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_link_options(LINKER:-z,pack-relative-relocs LINKER:--undefined-version)
    endif()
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

# ek_compile_together(<target>): the target's files are compiled eight at a time in one unit. Most of each file's
# time goes into the headers they share (the configuration tree, fmt, Boost) and the inline code they generate alike,
# once per unit instead of once per file. Names at file scope must therefore differ between the files of the target.
function(ek_compile_together target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# ek_precompiled_headers(<target> [MODULE] LIBRARIES <libs...> HEADERS <headers...>): a program <target> (with MODULE
# objects compiled as modules are), built only for the header, that precompiles HEADERS (found through LIBRARIES) for
# targets of the same compile options to take with target_precompile_headers(REUSE_FROM <target>). Clang takes such a
# header wherever the compile options match and a target adds definitions of its own; GCC is stricter, so only the
# modules use one there. Made without the time of each header, so that ccache can cache it.
function(ek_precompiled_headers target)
  cmake_parse_arguments(ARG "MODULE" "" "LIBRARIES;HEADERS" ${ARGN})
  if(ARG_MODULE)
    # Objects, not a module: GCC takes the header only where every definition made for it is made again, and a module
    # defines a symbol of its own name.
    add_library(${target} OBJECT EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_executable(${target} EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# Clang builds the test build (scripts/common.sh) and the fuzz build: with the sanitizers it compiles the project in
# less than half the time GCC takes.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # GCC 12's library offers std::expected only to compilers that announce C++20's concepts in full; Clang 16 has what
  # it needs but announces an older level.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  # The stack-trace back end's header (libbacktrace, built into GCC) lies in GCC's private include folder, beside
  # headers of GCC's own that Clang must not see: a folder of the build holds a copy of just that header.
  execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE ek_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(header backtrace.h backtrace-supported.h)
    configure_file("${ek_gcc_include}/${header}" "${CMAKE_BINARY_DIR}/gcc-backtrace/${header}" COPYONLY)
  endforeach()
  include_directories(SYSTEM "${CMAKE_BINARY_DIR}/gcc-backtrace")
  if(EK_SANITIZE AND NOT EK_FUZZ)
    # As with GCC, the sanitizers' run-time is one shared library that every program and shared object of ours uses
    # (the modules are linked with --no-undefined); it lies in Clang's own folder. A fuzz program keeps it built in:
    # libFuzzer brings the C++ library in ahead of a shared run-time, which must be loaded first.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
      OUTPUT_VARIABLE ek_sanitizer_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(ek_sanitizer_runtime_dir "${ek_sanitizer_runtime}" DIRECTORY)
    add_link_options(-shared-libsan "-Wl,-rpath,${ek_sanitizer_runtime_dir}")
  endif()
  if(EK_SANITIZE MATCHES "address")
    # What GCC announces; the code that tunes itself to AddressSanitizer asks for it.
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
    # Local variables stay on the stack, as GCC keeps them: Clang would move every frame to the heap to catch uses
    # after return, which costs the tests a third more time.
    add_compile_options(-fsanitize-address-use-after-return=never)
  endif()
endif()

# ek_check_lock_rules(): Clang checks the lock rules that the code of the calling folder states with Clang's
# thread-safety attributes (docs/locking.md) as it compiles it, and with the code the headers it includes. -beta adds
# the order of locks (EK_ACQUIRED_AFTER, EK_ACQUIRED_BEFORE), which Clang checks only there. GCC builds skip the check;
# scripts/check-thread-safety.sh makes it on any configured build.
macro(ek_check_lock_rules)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety> $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety-beta>)
  endif()
endmacro()

# The fuzz build (scripts/fuzz.sh, build-fuzz/): every file instrumented for libFuzzer's coverage, the targets of
# tests/fuzz/ linked with its driver. Clang only; configured with EK_SANITIZE=address,undefined.
option(EK_FUZZ "Build the libFuzzer targets of tests/fuzz (Clang only)" OFF)
if(EK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "EK_FUZZ needs Clang: configure with -DCMAKE_CXX_COMPILER=clang++-16 (scripts/fuzz.sh does).")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
