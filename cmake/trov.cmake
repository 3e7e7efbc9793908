# Build conventions shared by every folder: warnings, sanitizers, and the
# trov_library() helper that turns a folder into a static library with its
# unit tests, fuzz targets and benchmarks.

include(GoogleTest)

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)

# The test build fails on any warning in our code; other builds only report.
option(TROV_WERROR "Treat compiler warnings as errors" OFF)
if(TROV_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(_GNU_SOURCE TROV_VERSION="${PROJECT_VERSION}")

if(TROV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # Sanitizer reports need only file and line; full debug information made
  # the test tree several gigabytes, more than a CI machine's disk may hold.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
  # Position-dependent test programs carry no dynamic relocations for the
  # instrumentation tables, a fifth of their size.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
if(TROV_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

set(TROV_FUZZ OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND TROV_SANITIZE)
  set(TROV_FUZZ ON)
  # Coverage instrumentation everywhere, so fuzz targets are guided by the
  # library code they drive, not only by their own entry file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Seconds each fuzz target runs under ctest.
set(TROV_FUZZ_SECONDS 10 CACHE STRING "Bounded libFuzzer run time per target in ctest")

# trov_discover_gtests(<target> <property> <value>...)
#
# Registers the GoogleTest executable's tests, found when ctest runs, with
# the given test properties. gtest_discover_tests flattens a list value in
# its own PROPERTIES (a second label became a property name and the pairs
# after it shifted), so the properties are set by a CTest include file that
# runs after discovery, over the list of names it leaves in <target>_TESTS.
function(trov_discover_gtests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  set(properties "")
  foreach(word IN LISTS ARGN)
    string(APPEND properties " [==[${word}]==]")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${file} "if(${target}_TESTS)\n"
                     "  set_tests_properties(\${${target}_TESTS} PROPERTIES${properties})\n"
                     "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# trov_library(<name> [DEPS <lib>...] [TEST_DEPS <lib>...] [ROOT_TESTS_LOOP_DEVICES]
#               [ROOT_TESTS_TOOLS <path>...])
#
# Sources are the folder's *.cpp files; *_test.cpp become one GoogleTest
# executable <name>_tests, *_fuzz.cpp one libFuzzer target each (clang only,
# run briefly by ctest), *_bench.cpp one Google Benchmark program each.
# Tests whose file name ends in _roottest.cpp get the CTest label "root" and
# run through tests/sandbox/run-in-sandbox.sh --daemon: their own install
# paths, /tmp, /dev, network and host name, so they run beside the rest of
# the suite. ROOT_TESTS_LOOP_DEVICES keeps the machine's /dev for tests that
# set up loop devices, which are kernel-wide: those hold the CTest lock
# "loop_devices". ROOT_TESTS_TOOLS puts the sandbox's tool recorder at each
# path (--tool).
function(trov_library name)
  cmake_parse_arguments(ARG "ROOT_TESTS_LOOP_DEVICES" "" "DEPS;TEST_DEPS;ROOT_TESTS_TOOLS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(root_test_sources "")
  set(fuzz_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_roottest\\.cpp$")
      list(APPEND root_test_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(NOT src MATCHES "_main\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
    trov_discover_gtests(${name}_tests LABELS "unit\;${name}")
  endif()
  if(root_test_sources)
    add_executable(${name}_roottests ${root_test_sources})
    target_link_libraries(${name}_roottests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest_main GTest::gmock)
    set(sandbox ${PROJECT_SOURCE_DIR}/tests/sandbox/run-in-sandbox.sh)
    set(shared "")
    if(ARG_ROOT_TESTS_LOOP_DEVICES)
      set(shared RESOURCE_LOCK loop_devices)
    else()
      list(APPEND sandbox --daemon)
    endif()
    foreach(tool IN LISTS ARG_ROOT_TESTS_TOOLS)
      list(APPEND sandbox --tool ${tool})
    endforeach()
    set_target_properties(${name}_roottests PROPERTIES CROSSCOMPILING_EMULATOR "${sandbox}")
    trov_discover_gtests(${name}_roottests LABELS "root\;${name}" ${shared})
  endif()
  if(TROV_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(fuzz_name ${src} NAME_WE)
      add_executable(${fuzz_name} ${src})
      target_compile_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${fuzz_name} PRIVATE ${name} ${ARG_TEST_DEPS})
      add_test(NAME ${fuzz_name}
        COMMAND ${fuzz_name} -max_total_time=${TROV_FUZZ_SECONDS} -rss_limit_mb=2048)
      set_tests_properties(${fuzz_name} PROPERTIES LABELS "fuzz;${name}")
    endforeach()
  endif()
  if(benchmark_FOUND AND TROV_BENCHMARKS)
    foreach(src IN LISTS bench_sources)
      get_filename_component(bench_name ${src} NAME_WE)
      add_executable(${bench_name} ${src})
      target_link_libraries(${bench_name} PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark_main)
      set_property(GLOBAL APPEND PROPERTY TROV_BENCHMARKS ${bench_name})
    endforeach()
  endif()
endfunction()
