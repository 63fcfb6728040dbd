# Included by the top-level CMakeLists.txt before any library is defined when
# VOX_BUILD_FUZZERS is on: every object of the build gets coverage feedback
# for libFuzzer plus AddressSanitizer and UndefinedBehaviorSanitizer, and any
# sanitizer report aborts, so the fuzzer records it as a crash. Build the
# target `fuzzers` (scripts/fuzz.sh does): the shared libraries themselves do
# not link this way, since clang keeps the sanitizer runtimes out of them and
# they are linked with -z defs.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VOX_BUILD_FUZZERS needs clang (libFuzzer): configure with "
                      "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                    -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS)
add_link_options(-fsanitize=address,undefined)
