# qf_add_tests(<dir> LIBS <libs...> [TSAN <stems...>]): one GoogleTest executable per
# <dir>/*_test.cpp file, named <module>_<file> (target names are global), so that modules grow
# tests without touching a shared list. The tests of the files named under TSAN (stems without
# ".cpp") also carry the label "tsan", and the target qf_tsan_tests builds their executables: the
# ThreadSanitizer tree builds and runs only those.
function(qf_add_tests dir)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES;TSAN" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    string(REPLACE "-" "_" module ${module})
    set(name ${module}_${stem})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE QF_TEST_BIN_DIR_DEFAULT="${QF_TEST_BIN_DIR}")
    set(properties ${T_PROPERTIES})
    if(stem IN_LIST T_TSAN)
      list(APPEND properties LABELS tsan)
      add_dependencies(qf_tsan_tests ${name})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endforeach()
endfunction()

# The executables of the tests labelled tsan (see qf_add_tests).
if(BUILD_TESTING)
  add_custom_target(qf_tsan_tests)
endif()

# Directory that test executables find their helper programs and fixtures in.
set(QF_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/testbin)
file(MAKE_DIRECTORY ${QF_TEST_BIN_DIR})

# qf_add_switchable_library(<target> <file stem> SOURCES ... LIBS ... [EXPORT_MAP <file>]
#                           [DEFINITIONS ...]): the tests' own build of a stand-in library, with
# the test switches it has under QF_STANDIN_TEST_SWITCHES. It is built into testbin/switchable
# under the installed library's file name and never installed, so the library a host can load
# carries no switch.
function(qf_add_switchable_library target stem)
  cmake_parse_arguments(S "" "EXPORT_MAP" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_library(${target} SHARED ${S_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${stem}
                                             LIBRARY_OUTPUT_DIRECTORY ${QF_TEST_BIN_DIR}/switchable)
  target_compile_definitions(${target} PRIVATE QF_STANDIN_TEST_SWITCHES ${S_DEFINITIONS})
  target_link_libraries(${target} PRIVATE ${S_LIBS})
  if(S_EXPORT_MAP)
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${S_EXPORT_MAP})
    target_link_options(${target} PRIVATE -Wl,--version-script=${S_EXPORT_MAP} -Wl,-Bsymbolic)
  endif()
endfunction()
