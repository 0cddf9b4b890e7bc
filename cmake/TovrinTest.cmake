# Test helpers: one line per test program.
include(GoogleTest)

# GoogleTest built with the old string ABI, for tests that link code of the
# plug-ins' ABI (Debian's prebuilt GoogleTest uses the default ABI).
set(_gtest_src /usr/src/googletest/googletest)
add_library(gtest_oldabi STATIC ${_gtest_src}/src/gtest-all.cc ${_gtest_src}/src/gtest_main.cc)
target_include_directories(gtest_oldabi SYSTEM PUBLIC ${_gtest_src}/include PRIVATE ${_gtest_src})
target_compile_definitions(gtest_oldabi PUBLIC ${TOVRIN_OLD_ABI_DEFS})
target_link_libraries(gtest_oldabi PUBLIC Threads::Threads)
# Not the project's code: its warnings never fail the build.
set_target_properties(gtest_oldabi PROPERTIES COMPILE_WARNING_AS_ERROR OFF)

# tovrin_test(<name> SOURCES ... [DEPS ...] [LIBS ...] [OLDABI]
#             [FIXTURES ...] [LABELS ...] [TIMEOUT s])
#
# A GoogleTest program whose cases are registered one by one with ctest.
# DEPS are tovrin libraries (the variant of the test's ABI is linked);
# FIXTURES names ctest fixtures (servers) the cases need.
function(tovrin_test name)
  cmake_parse_arguments(ARG "OLDABI" "TIMEOUT" "SOURCES;DEPS;LIBS;FIXTURES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${TOVRIN_INCLUDE_DIRS} ${TOVRIN_SOURCE_DIR}/tests)
  set(suffix "")
  if(ARG_OLDABI)
    set(suffix _oldabi)
    target_link_libraries(${name} PRIVATE gtest_oldabi)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${name} PRIVATE ${dep}${suffix})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
  target_compile_definitions(${name} PRIVATE
    TOVRIN_BINARY_DIR="${CMAKE_BINARY_DIR}" TOVRIN_SOURCE_DIR="${TOVRIN_SOURCE_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(TOVRIN_SANITIZER_TEST_ENV)
    list(APPEND props ENVIRONMENT_MODIFICATION "${TOVRIN_SANITIZER_TEST_ENV}")
  endif()
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY TOVRIN_TESTS_LABELLED_${label} ${name})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# tovrin_server_fixture(<name> <script> [start arguments...])
#
# A ctest fixture <name> whose servers `bash <script> start <dir> ...` starts
# and `bash <script> stop <dir>` stops, with <dir> the build tree's
# tests/fixtures/<name>.
function(tovrin_server_fixture name script)
  set(dir ${CMAKE_BINARY_DIR}/tests/fixtures/${name})
  add_test(NAME fixture.${name}.start COMMAND bash ${script} start ${dir} ${ARGN})
  add_test(NAME fixture.${name}.stop COMMAND bash ${script} stop ${dir})
  set_tests_properties(fixture.${name}.start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 120)
  set_tests_properties(fixture.${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 60)
endfunction()
