# Sanitizer and fuzzing builds, each in a build folder of its own:
#   TESSALY_SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer
#                             (LeakSanitizer included); any undefined behaviour stops the program
#   TESSALY_SANITIZE=thread   ThreadSanitizer
#   TESSALY_FUZZ=ON           libFuzzer targets under fuzz/ (clang only), built
#                             with AddressSanitizer and UndefinedBehaviorSanitizer
# The suppression files for third-party libraries live in cmake/sanitizers/.
set(TESSALY_SANITIZE "" CACHE STRING "Sanitizers for the whole tree: empty, address or thread")
set_property(CACHE TESSALY_SANITIZE PROPERTY STRINGS "" address thread)
option(TESSALY_FUZZ "Build the libFuzzer targets under fuzz/ (clang)" OFF)

if(TESSALY_ASAN AND NOT TESSALY_SANITIZE)
  set(TESSALY_SANITIZE address)
endif()
if(TESSALY_FUZZ AND NOT TESSALY_SANITIZE)
  set(TESSALY_SANITIZE address)
endif()

if(TESSALY_SANITIZE STREQUAL "address")
  set(TESSALY_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(TESSALY_SANITIZE STREQUAL "thread")
  set(TESSALY_SANITIZER_FLAGS -fsanitize=thread)
elseif(TESSALY_SANITIZE)
  message(FATAL_ERROR "TESSALY_SANITIZE must be empty, address or thread, not '${TESSALY_SANITIZE}'")
endif()

if(TESSALY_SANITIZER_FLAGS)
  add_compile_options(${TESSALY_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  if(TESSALY_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Named relative to the build folder where it lies below the source
    # folder's relative path, so that no compilation's cache key holds the
    # checkout's absolute path (compilers run in the build folder).
    set(_tessaly_ignorelist "${CMAKE_CURRENT_LIST_DIR}/sanitizers/ubsan_ignorelist.txt")
    if(TESSALY_SOURCE_FROM_BUILD AND NOT IS_ABSOLUTE "${TESSALY_SOURCE_FROM_BUILD}")
      file(RELATIVE_PATH _tessaly_ignorelist "${CMAKE_BINARY_DIR}" "${_tessaly_ignorelist}")
    endif()
    add_compile_options(-fsanitize-ignorelist=${_tessaly_ignorelist})
  endif()
  add_link_options(${TESSALY_SANITIZER_FLAGS})
  if(TESSALY_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "TESSALY_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # Coverage for libFuzzer everywhere; only the targets link its main.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# The system's own OpenXR programs (hello_xr, openxr_runtime_list) are not
# built with the sanitizer, yet in a sanitized build they load our sanitized
# runtime, which needs the sanitizer's shared runtime loaded first. Tests start
# them through a small wrapper that preloads it. Sets VAR (a program's path) to
# the wrapper's path in the caller's scope; does nothing in ordinary builds.
function(tessaly_sanitizer_wrapper var)
  if(NOT TESSALY_SANITIZE OR NOT ${var})
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(name libclang_rt.asan-x86_64.so)
    if(TESSALY_SANITIZE STREQUAL "thread")
      set(name libclang_rt.tsan-x86_64.so)
    endif()
  else()
    set(name libasan.so)
    if(TESSALY_SANITIZE STREQUAL "thread")
      set(name libtsan.so)
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(program ${${var}} NAME)
  set(dir ${CMAKE_BINARY_DIR}/sanitizer-wrappers)
  file(WRITE ${dir}/${program}
       "#!/bin/sh\nLD_PRELOAD=\"${runtime}\${LD_PRELOAD:+ \$LD_PRELOAD}\" exec \"${${var}}\" \"$@\"\n")
  file(CHMOD ${dir}/${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(${var} ${dir}/${program} PARENT_SCOPE)
endfunction()

# Lock-order checking off by default in TARGET's program, in ThreadSanitizer
# builds only (why: sanitizers/tsan_without_lock_order.cpp); races are still
# reported there.
function(tessaly_tsan_without_lock_order target)
  if(TESSALY_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizers/tsan_without_lock_order.cpp)
  endif()
endfunction()
