# Small helpers that keep the per-component CMakeLists declarative.
#
#   zelk_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#     A static library whose public headers live in include/ beside its CMakeLists.
#   zelk_executable(NAME SOURCES ... [DEPS ...] [OUTPUT_DIR dir])
#   zelk_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest executable registered with CTest, one CTest entry per test case;
#     nothing when ZELK_BUILD_TESTS is off.
#   zelk_benchmark(NAME SOURCES ... [DEPS ...])
#     A Google Benchmark executable; built, never run by CTest.

set(ZELK_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)

function(zelk_apply_common target)
  target_compile_options(${target} PRIVATE ${ZELK_WARNING_FLAGS})
  if(ZELK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Source paths in diagnostics and std::source_location are relative to the workspace root.
  # ccache with a base directory hands the compiler the source's path relative to the build
  # folder instead (../../crates/...), so that form is mapped as well.
  file(RELATIVE_PATH source_from_build "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}/")
  string(REGEX REPLACE "/$" "" source_from_build "${source_from_build}")
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
                                           "-fmacro-prefix-map=${source_from_build}/=")
  target_compile_features(${target} PUBLIC cxx_std_23)
  if(ZELK_SANITIZERS)
    target_compile_options(${target} PRIVATE -fsanitize=${ZELK_SANITIZERS} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${ZELK_SANITIZERS})
  endif()
endfunction()

function(zelk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zelk_apply_common(${name})
endfunction()

function(zelk_executable name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  zelk_apply_common(${name})
  if(ARG_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
endfunction()

function(zelk_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  zelk_apply_common(${name})
  # PRE_TEST: listing the cases at test time keeps sanitizer builds from running
  # test binaries while they are being built.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

function(zelk_benchmark name)
  if(NOT ZELK_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  zelk_apply_common(${name})
endfunction()
