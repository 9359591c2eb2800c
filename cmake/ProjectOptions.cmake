# Compiler settings shared by every target of the project.
add_library(zelvorin_options INTERFACE)
target_compile_options(zelvorin_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(zelvorin_options INTERFACE
  ZELVORIN_CLIENT_VERSION="${PROJECT_VERSION}")

if(ZELVORIN_SANITIZE AND ZELVORIN_TSAN)
  message(FATAL_ERROR "ZELVORIN_SANITIZE and ZELVORIN_TSAN need separate build folders")
endif()

# The sanitizer builds compile at -O1 with line tables only (-g1, enough for
# the reports' stack traces): they exist to run every test once more, and
# -O2 -g would double their compile time for no finding.
if(ZELVORIN_SANITIZE)
  target_compile_options(zelvorin_options INTERFACE -O1 -g1
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zelvorin_options INTERFACE -fsanitize=address,undefined)
endif()

if(ZELVORIN_TSAN)
  target_compile_options(zelvorin_options INTERFACE -O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zelvorin_options INTERFACE -fsanitize=thread)
endif()

# zelvorin_add_test(NAME name SOURCES ... LIBS ...): a GoogleTest binary whose
# cases are registered with CTest one by one.
#
# A case passes only when GoogleTest reports it passed and its process then
# ends normally with 0. CTest alone cannot see that: exit code 0 is also what
# a case gives that ends its process early (the self-update's hand-off,
# _exit(0)), and the discovery's skip mark ("[  SKIPPED ]" anywhere in the
# output) wins over any exit code and over FAIL_REGULAR_EXPRESSION; only a
# signal wins over it. So the programs' main (platform/src/testing/test_main.cc)
# runs the tests in a child process and ends with a signal when that child
# ends before GoogleTest's verdict or badly after it. A sanitizer report
# anywhere in the output fails the case too, even one from a process whose
# exit code the test never sees.
set(ZELVORIN_SANITIZER_REPORT
    "ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|WARNING: ThreadSanitizer|runtime error:")
function(zelvorin_add_test)
  if(NOT ZELVORIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Every test program trusts the build's test authority (platform/CMakeLists.txt).
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zelvorin_trusted_roots_for_tests zelvorin_options
                                          zelvorin_test_main GTest::gmock GTest::gtest)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "${ZELVORIN_SANITIZER_REPORT}")
endfunction()
