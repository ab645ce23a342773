# tavrine_library(NAME
#   SOURCES a.cpp b.cpp ...        the library (static; INTERFACE when there are none)
#   DEPS lib ...                   public link dependencies
#   TESTS a_test.cpp ...           unit tests: one executable NAME_test, ctest label "unit"
#   INTEROP_TESTS x_test.cpp ...   tests against independent peers: NAME_interop_test, label "interop"
#   E2E_TESTS y_test.cpp ...       end-to-end scenarios: NAME_e2e_test, label "e2e"
#   TEST_DEPS lib ...              extra link dependencies of the test executables
#   FUZZ f_fuzz.cpp ...)           libFuzzer targets, built with the fuzz preset (target `fuzz`
#                                  builds them all; scripts/fuzz runs them); every other build
#                                  makes each one a replay test `fuzz_replay.f_fuzz` (labels
#                                  unit and fuzz) over fuzz/corpus/f_fuzz/ and fuzz/crashes/f_fuzz/
#
# Test executables see TAVRINE_SOURCE_DIR, TAVRINE_BINARY_DIR, TAVRINE_TEST_DATA_DIR (the
# folder's source dir), TAVRINE_PYTHON3 (Debian's interpreter, which has the python3-* oracles)
# and TAVRINE_NODE as string macros.
# TAVRINE_TEST_CXX_FLAGS: extra flags for the test programs' own sources (the ci preset compiles
# them at -O0: the code under test stays as its libraries build it).
set(TAVRINE_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test sources")
# Test programs compiled as a few combined sources: each test file parses the same headers and
# instantiates the same templates, which is most of a test build's cost. A test file whose
# helpers share a name with another file's keeps them in a namespace named after the file.
set(TAVRINE_UNITY_TESTS 8 CACHE STRING "Test sources per combined unit (0: one unit per file)")
# Libraries are combined the same way, for the same reason. It is on in every build tree so that
# a name two sources would share shows up in a developer's build, not only in CI's.
set(TAVRINE_UNITY_LIBRARIES 8 CACHE STRING "Library sources per combined unit (0: one unit per file)")
# Every source names its log target `kLog`, file-local. In a combined unit the name stands for a
# per-file one, so each file keeps its own target without renaming them all. A header must not
# declare a `kLog` of its own: the sources that share a unit would each see it under their name.
set(_tavrine_unity_before [=[
#define TAVRINE_UNITY_PASTE2(a, b) a##b
#define TAVRINE_UNITY_PASTE(a, b) TAVRINE_UNITY_PASTE2(a, b)
#define kLog TAVRINE_UNITY_PASTE(kLog_, TAVRINE_UNITY_ID)]=])

# Two shared precompiled headers: one for the libraries, one (a superset) for the test programs.
# Every target reuses them, so each is compiled once per build tree.
set(TAVRINE_PCH_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <utility>
  <variant> <vector> <fmt/format.h>)

function(_tavrine_use_pch target kind)
  if(NOT TAVRINE_PCH)
    return()
  endif()
  set(pch tavrine-pch-${kind})
  if(NOT TARGET ${pch})
    set(stub ${PROJECT_BINARY_DIR}/${pch}.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "")
    endif()
    add_library(${pch} OBJECT ${stub})
    target_link_libraries(${pch} PRIVATE fmt::fmt)
    set(headers ${TAVRINE_PCH_LIBRARY_HEADERS})
    if(kind STREQUAL test)
      target_link_libraries(${pch} PRIVATE GTest::gmock GTest::gtest)
      target_compile_options(${pch} PRIVATE ${TAVRINE_TEST_CXX_FLAGS})
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

function(tavrine_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;INTEROP_TESTS;E2E_TESTS;TEST_DEPS;FUZZ" ${ARGN})

  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    _tavrine_use_pch(${name} library)
    if(TAVRINE_UNITY_LIBRARIES GREATER 0)
      set_target_properties(${name} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRINE_UNITY_LIBRARIES}
        UNITY_BUILD_UNIQUE_ID TAVRINE_UNITY_ID
        UNITY_BUILD_CODE_BEFORE_INCLUDE "${_tavrine_unity_before}"
        UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLog")
      # GCC warns of a source's private types in a class only when they come from an included
      # file, which every source of a combined unit is.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  foreach(kind unit interop e2e)
    if(kind STREQUAL unit)
      set(files ${ARG_TESTS})
      set(exe ${name}_test)
    elseif(kind STREQUAL interop)
      set(files ${ARG_INTEROP_TESTS})
      set(exe ${name}_interop_test)
    else()
      set(files ${ARG_E2E_TESTS})
      set(exe ${name}_e2e_test)
    endif()
    if(NOT files)
      continue()
    endif()
    add_executable(${exe} ${files})
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_options(${exe} PRIVATE ${TAVRINE_TEST_CXX_FLAGS})
    _tavrine_use_pch(${exe} test)
    if(TAVRINE_UNITY_TESTS GREATER 0)
      set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVRINE_UNITY_TESTS})
    endif()
    target_compile_definitions(${exe} PRIVATE
      TAVRINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TAVRINE_BINARY_DIR="${PROJECT_BINARY_DIR}"
      TAVRINE_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      TAVRINE_PYTHON3="${TAVRINE_PYTHON3}"
      TAVRINE_NODE="${TAVRINE_NODE}")
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      PROPERTIES LABELS ${kind} TIMEOUT 600)
  endforeach()

  if(TAVRINE_FUZZ)
    foreach(src IN LISTS ARG_FUZZ)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_link_libraries(${stem} PRIVATE ${name} ${ARG_TEST_DEPS})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(fuzz ${stem})
      set_property(GLOBAL APPEND PROPERTY TAVRINE_FUZZ_TARGETS ${stem})
    endforeach()
  else()
    # Without libFuzzer each target still builds and runs its seeds and kept crash inputs, so
    # that a change which breaks a target, or brings a crash back, fails the test suite.
    foreach(src IN LISTS ARG_FUZZ)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem}_replay ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_link_libraries(${stem}_replay PRIVATE ${name} ${ARG_TEST_DEPS})
      target_compile_options(${stem}_replay PRIVATE ${TAVRINE_TEST_CXX_FLAGS})
      # No debug sections: two dozen programs that each link a large part of the tree would
      # otherwise take gigabytes; a crash is looked into with the fuzz preset's build.
      target_link_options(${stem}_replay PRIVATE -Wl,--strip-debug)
      add_test(NAME fuzz_replay.${stem}
        COMMAND ${stem}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${stem}
          ${PROJECT_SOURCE_DIR}/fuzz/crashes/${stem})
      set_tests_properties(fuzz_replay.${stem} PROPERTIES LABELS "unit;fuzz" TIMEOUT 600)
    endforeach()
  endif()
endfunction()

# tavrine_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark program, built but not run by ctest.
function(tavrine_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TAVRINE_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
