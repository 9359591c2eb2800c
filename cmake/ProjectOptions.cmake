# Compiler settings shared by every target of the project.
add_library(zelvorin_options INTERFACE)
target_compile_options(zelvorin_options INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(zelvorin_options INTERFACE
  ZELVORIN_CLIENT_VERSION="${PROJECT_VERSION}")

if(ZELVORIN_SANITIZE)
  target_compile_options(zelvorin_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(zelvorin_options INTERFACE -fsanitize=address,undefined)
endif()

# zelvorin_add_test(NAME name SOURCES ... LIBS ...): a GoogleTest binary whose
# cases are registered with CTest one by one.
function(zelvorin_add_test)
  if(NOT ZELVORIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zelvorin_options GTest::gmock GTest::gtest GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
