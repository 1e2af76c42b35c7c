# GoogleTest for this build, and how a test executable becomes CTest tests.
#
# Natively, Debian's GoogleTest package and one CTest test per case. For
# Windows, GoogleTest is built from Debian's sources (package googletest) with
# the cross compiler, and the tests run under wine64 in a prefix of the build
# tree (scripts/wine-run); since every Wine process start costs a good part of
# a second, a whole suite runs as one CTest test there, printing a line per
# case as it goes (`make windows-test` shows them as they come: a suite
# under Wine runs for minutes).
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(TOLV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
  if(NOT EXISTS ${TOLV_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TOLV_GTEST_SOURCE_DIR} (scripts/install-deps installs googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TOLV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# tolv_add_gtests(TARGET TIMEOUT_SECONDS [SHARDS N])
# Under Wine a suite of N shards is N CTest tests, each running its share of
# the cases (GoogleTest's own sharding), so that a long suite's waits in real
# time overlap with the others'.
function(tolv_add_gtests target timeout)
  cmake_parse_arguments(PARSE_ARGV 2 _gt "" "SHARDS" "")
  if(CMAKE_CROSSCOMPILING)
    math(EXPR _suite_timeout "${timeout} * 10")
    if(NOT _gt_SHARDS OR _gt_SHARDS LESS 2)
      add_test(NAME ${target} COMMAND ${target})
      set_tests_properties(${target} PROPERTIES TIMEOUT ${_suite_timeout})
      return()
    endif()
    math(EXPR _last "${_gt_SHARDS} - 1")
    foreach(_index RANGE ${_last})
      math(EXPR _number "${_index} + 1")
      set(_name ${target}.${_number}of${_gt_SHARDS})
      add_test(NAME ${_name} COMMAND ${target})
      set_tests_properties(${_name} PROPERTIES TIMEOUT ${_suite_timeout}
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${_gt_SHARDS};GTEST_SHARD_INDEX=${_index}")
    endforeach()
  else()
    gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()
