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
  add_link_options(${TESSALY_SANITIZER_FLAGS})
  if(TESSALY_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "TESSALY_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # Coverage for libFuzzer everywhere; only the targets link its main.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()
