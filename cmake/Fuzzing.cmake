# The fuzz build (ZELVORIN_FUZZ=ON): every target is compiled with libFuzzer's
# coverage instrumentation and with AddressSanitizer and
# UndefinedBehaviorSanitizer, so the library code under a fuzz target is
# explored and checked, not only the target itself. It has its own build
# folder, configured with CC=clang-19 CXX=clang++-19 (scripts/fuzz.sh).
if(NOT ZELVORIN_FUZZ)
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZELVORIN_FUZZ needs clang (libFuzzer); configure a separate build "
                      "folder with CC=clang-19 CXX=clang++-19")
endif()

# Line tables (-g1) are all that a finding's stack trace needs.
add_compile_options(-g1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# zelvorin_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer program.
function(zelvorin_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} zelvorin_options)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
