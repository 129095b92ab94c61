# Sanitizer and fuzzing builds, each in its own build folder (see ./test and scripts/fuzz).
#   -DPARLIVO_SANITIZE=address,undefined   ASan + UBSan (GCC or clang)
#   -DPARLIVO_SANITIZE=thread              TSan
#   -DPARLIVO_FUZZ=ON                      clang only: every object gets libFuzzer's coverage
#                                          hooks; tests/fuzz then links real fuzzers
set(PARLIVO_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
option(PARLIVO_FUZZ "Build the fuzz targets with libFuzzer (clang)" OFF)
if(PARLIVO_SANITIZE)
  # A finding stops the program, so a test that meets one fails instead of printing and
  # passing.
  add_compile_options(-fsanitize=${PARLIVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PARLIVO_SANITIZE} -fno-sanitize-recover=all)
  # clang 14 cannot emit its function-type check for coroutine frames ("Cannot represent a
  # difference across sections"); the other UBSan checks stay on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PARLIVO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(PARLIVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
