# Shared settings for every target of the project.

# The units of each target compile together: they share the instantiations of Asio's
# coroutines and of GoogleTest, which are most of the compile time, so a target pays for
# them once instead of once per unit. A unit that is heavy on its own (or that must not see
# its neighbours) sets the source property SKIP_UNITY_BUILD_INCLUSION.
set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile the units of each target together")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16 CACHE STRING "Units in one unity unit at most (0: no limit)")

add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE -Wall -Wextra -Wpedantic)
# g++ takes a unit included by a unity unit for a header and warns of every internal type
# that a coroutine frame of it holds.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(orvane_warnings INTERFACE -Wno-subobject-linkage)
endif()

# orvane_module(<name> SOURCES ... [DEPS ...]): one library per folder under src/,
# include root src/, so headers are included as "module/header.hpp".
function(orvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(orvane_${name} STATIC ${ARG_SOURCES})
    target_include_directories(orvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS} PRIVATE orvane_warnings)
  else()
    add_library(orvane_${name} INTERFACE)
    target_include_directories(orvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvane_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# orvane_test(<name> SOURCES ... DEPS ...): one GoogleTest program per test folder.
function(orvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main orvane_warnings)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
