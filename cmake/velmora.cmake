# Shared helpers for the project's folders.

set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(VELMORA_SANITIZE)
  # GCC 12's flow analysis over the sanitizers' instrumentation takes json::Value's strings for
  # maybe uninitialized; the plain build keeps the warning, and has none.
  list(APPEND VELMORA_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()
if(VELMORA_FUZZ)
  # libstdc++ 12 hides std::expected from clang unless it sees C++20 concepts.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

# velmora_library(<name> SOURCES ... [DEPS ...] [PKG ...])
# A static library of our own code; includes are rooted at the top of the tree.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# How many times longer a test may take: sanitized builds run several times slower.
if(VELMORA_SANITIZE)
  set(VELMORA_TEST_SLOWDOWN 3)
else()
  set(VELMORA_TEST_SLOWDOWN 1)
endif()

# velmora_test(<name> SOURCES ... [DEPS ...]): a GoogleTest executable registered with CTest.
function(velmora_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  math(EXPR timeout "300 * ${VELMORA_TEST_SLOWDOWN}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
endfunction()

# velmora_fuzzer(<name> SOURCES ... [DEPS ...] [SEEDS <dir>]): a libFuzzer target, built only with
# VELMORA_FUZZ. scripts/fuzz.sh runs every target listed in fuzzers.txt, starting from its seeds.
file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.txt "")
function(velmora_fuzzer name)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(ARG_SEEDS)
    get_filename_component(seeds ${ARG_SEEDS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    set(seeds "")
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.txt "${name} ${seeds}\n")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
