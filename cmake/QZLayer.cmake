# Helpers shared by the layer CMake files.
#
# qz_add_layer(<target> DEPS <targets...>)
#   One library per layer, made of every .cpp below the calling folder except
#   tests/ and programs/ (programs are added by the layer itself).  A layer with
#   no sources yet is an INTERFACE library, so upper layers can link it already.
#
# qz_add_tests(<layer> LIBS <targets...>)
#   One GoogleTest program per layer, <layer>_tests, made of every tests/*.cpp
#   file.  Each file is still its own CTest test (<layer>_<file>, label
#   <layer>), running the program with a filter that names the file's tests, so
#   files run in processes of their own and in parallel as before.  A last test,
#   <layer>_unlisted, fails when the program holds a test that no file's filter
#   names (a test declared in a form the filter reader does not know).
#   LONG <file names>: files whose tests run long; ctest starts them first.
#   Files named *ProgramTest, which run real programs, count as long too.
#
# Every test program compiles with one precompiled header (GoogleTest, gMock
# and the standard headers most tests use), made once by qz_test_headers:
# a header made for each program cost as much as compiling several tests.

set(QZ_ROOT ${CMAKE_SOURCE_DIR})

function(qz_add_layer target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  list(FILTER sources EXCLUDE REGEX "/programs/")
  list(FILTER sources EXCLUDE REGEX "/plugins/")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${QZ_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE ${QZ_FUZZ_COVERAGE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QZ_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The GoogleTest filter that selects the tests one source file declares:
# Suite.Name for plain and fixture tests, */Suite.Name/* for parameterised
# ones, Suite/*.Name for typed ones.
function(qz_test_filter src out)
  file(READ ${src} text)
  set(ws "[ \t\r\n]*")
  set(id "[A-Za-z_][A-Za-z0-9_]*")
  string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)${ws}\\(${ws}${id}${ws},${ws}${id}${ws}\\)"
         decls "${text}")
  set(patterns "")
  foreach(decl ${decls})
    string(REGEX REPLACE "[ \t\r\n]" "" decl "${decl}")
    string(REGEX MATCH "^([A-Z_]+)\\(([A-Za-z0-9_]+),([A-Za-z0-9_]+)\\)$" _ "${decl}")
    set(kind ${CMAKE_MATCH_1})
    set(suite ${CMAKE_MATCH_2})
    set(name ${CMAKE_MATCH_3})
    if(kind STREQUAL "TEST_P")
      list(APPEND patterns "*/${suite}.${name}/*")
    elseif(kind MATCHES "^TYPED_TEST")
      list(APPEND patterns "${suite}/*.${name}" "*/${suite}/*.${name}")
    else()
      list(APPEND patterns "${suite}.${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  string(REPLACE ";" ":" filter "${patterns}")
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# The target whose precompiled header every test program reuses.  It has the
# compile definitions and options the test programs share and none of their
# own: a header made with a definition that its user lacks or defines
# otherwise is refused.
function(qz_test_headers)
  if(TARGET qz_test_headers)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/qz_test_headers.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "int main() { return 0; }\n")
  endif()
  add_executable(qz_test_headers EXCLUDE_FROM_ALL ${src})
  target_link_libraries(qz_test_headers PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(qz_test_headers PRIVATE ${QZ_TEST_DEFINITIONS})
  target_compile_options(qz_test_headers PRIVATE ${QZ_TEST_OPTIONS})
  target_precompile_headers(qz_test_headers PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <atomic> <chrono> <cstring> <filesystem> <fstream> <functional> <mutex> <random> <thread>)
  set_target_properties(qz_test_headers PROPERTIES UNITY_BUILD OFF)
endfunction()

function(qz_add_tests layer)
  if(NOT QZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;LONG" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  # What every test program is compiled with; the code under test keeps the
  # build's own flags, the tests themselves need no optimiser and no more
  # than line tables, which halves their compile time.
  set(QZ_TEST_DEFINITIONS
    QZ_SOURCE_DIR="${QZ_ROOT}" QZ_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QZ_CXX_COMPILER="${CMAKE_CXX_COMPILER}" QZ_SANITIZE_LINK="${QZ_SANITIZE_LINK}")
  set(QZ_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,Sanitize>:-O0 -g1>)
  qz_test_headers()
  set(exe ${layer}_tests)
  add_executable(${exe} ${test_sources})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${exe} PRIVATE ${QZ_TEST_DEFINITIONS})
  # The program's own path only on its sources, not in the shared header.
  set_property(SOURCE ${test_sources} APPEND PROPERTY COMPILE_DEFINITIONS QZ_TEST_PROGRAM="$<TARGET_FILE:${exe}>")
  target_precompile_headers(${exe} REUSE_FROM qz_test_headers)
  target_compile_options(${exe} PRIVATE ${QZ_TEST_OPTIONS})
  set_target_properties(${exe} PROPERTIES UNITY_BUILD OFF)
  set(all "")
  # The filters are read from the sources: an edited test file configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_sources})
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    qz_test_filter(${src} filter)
    if(filter STREQUAL "")
      message(FATAL_ERROR "${src} declares no test that a filter can name")
    endif()
    add_test(NAME ${layer}_${name} COMMAND ${exe} --gtest_filter=${filter})
    set_tests_properties(${layer}_${name} PROPERTIES LABELS ${layer} TIMEOUT 300)
    # ctest starts the costliest first: a long test started last would keep
    # the whole run waiting on it alone.
    if(name MATCHES "ProgramTest$" OR name IN_LIST ARG_LONG)
      set_tests_properties(${layer}_${name} PROPERTIES COST 10)
    endif()
    list(APPEND all ${filter})
  endforeach()
  string(REPLACE ";" ":" all "${all}")
  add_test(NAME ${layer}_unlisted COMMAND ${exe} --gtest_filter=-${all})
  set_tests_properties(${layer}_unlisted PROPERTIES LABELS ${layer} TIMEOUT 60
    PASS_REGULAR_EXPRESSION "\\[==========\\] 0 tests from 0 test suites ran")
endfunction()
