# Compiler settings shared by every target of the project.
add_library(zelvorin_options INTERFACE)
target_compile_options(zelvorin_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(zelvorin_options INTERFACE
  ZELVORIN_CLIENT_VERSION="${PROJECT_VERSION}")

if(ZELVORIN_SANITIZE AND ZELVORIN_TSAN)
  message(FATAL_ERROR "ZELVORIN_SANITIZE and ZELVORIN_TSAN need separate build folders")
endif()

if(ZELVORIN_SANITIZE)
  target_compile_options(zelvorin_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zelvorin_options INTERFACE -fsanitize=address,undefined)
endif()

if(ZELVORIN_TSAN)
  target_compile_options(zelvorin_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(zelvorin_options INTERFACE -fsanitize=thread)
endif()

# zelvorin_add_test(NAME name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest
# binary whose cases are registered with CTest one by one. The label
# "update-thread" marks the tests that run the update thread beside the main
# thread, which the ThreadSanitizer build runs.
function(zelvorin_add_test)
  if(NOT ZELVORIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Every test program trusts the build's test authority (platform/CMakeLists.txt).
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zelvorin_trusted_roots_for_tests zelvorin_options
                                          GTest::gmock GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()
