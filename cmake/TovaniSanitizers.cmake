# Instrumented builds. TOVANI_SANITIZE builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, so the test suite stops at the first report.
# TOVANI_FUZZ (clang only) adds libFuzzer coverage to every library as well and
# builds the fuzz targets of fuzz/.
option(TOVANI_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TOVANI_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(tovani_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

if(TOVANI_SANITIZE)
  add_compile_options(${tovani_sanitizer_flags})
  add_link_options(-fsanitize=address,undefined)
endif()

if(TOVANI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVANI_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # clang 14 cannot place the -fsanitize=function checks of coroutines beside the
  # coverage counters ("Cannot represent a difference across sections"); every
  # other check of -fsanitize=undefined stays on.
  add_compile_options(-fsanitize=fuzzer-no-link ${tovani_sanitizer_flags}
                      -fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()
