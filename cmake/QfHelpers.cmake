# qf_add_tests(<dir> LIBS <libs...>): one GoogleTest executable per tests/*_test.cpp file, so
# that modules grow tests without touching a shared list.
function(qf_add_tests dir)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
  endforeach()
endfunction()

# Directory that test executables find their helper programs and fixtures in.
set(QF_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/testbin)
file(MAKE_DIRECTORY ${QF_TEST_BIN_DIR})
