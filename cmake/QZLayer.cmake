# Helpers shared by the layer CMake files.
#
# qz_add_layer(<target> DEPS <targets...>)
#   One library per layer, made of every .cpp below the calling folder except
#   tests/ and programs/ (programs are added by the layer itself).  A layer with
#   no sources yet is an INTERFACE library, so upper layers can link it already.
#
# qz_add_tests(<layer> LIBS <targets...>)
#   One GoogleTest executable per tests/*.cpp file, each registered with CTest
#   under the label <layer>.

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
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${QZ_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(qz_add_tests layer)
  if(NOT QZ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(exe ${layer}_${name})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      QZ_SOURCE_DIR="${QZ_ROOT}" QZ_BINARY_DIR="${CMAKE_BINARY_DIR}")
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES LABELS ${layer} TIMEOUT 300)
  endforeach()
endfunction()
