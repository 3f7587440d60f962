# Build helpers shared by every folder.
#
# vell_component(NAME SOURCES ... [LIBS ...] [PURE])
#   A runtime component: an OBJECT library (so that objects holding only
#   registration-table entries are never dropped by the linker) that vellrun
#   links. PURE marks parsers, decoders and other units that never touch the
#   guest range: in a sanitizer build they also get an AddressSanitizer variant
#   (NAME.asan) and a libFuzzer-instrumented variant (NAME.fuzz), named so that
#   they never clash with test or fuzz target names.
#
# vell_test(NAME SOURCES ... [COMPONENTS ...] [LIBS ...] LABELS ... [PURE]
#           [ENV K=V ...] [NO_MAIN] [PREFIX text])
#   A GoogleTest binary registered with CTest, one CTest entry per test case,
#   carrying LABELS so that `ctest -L area` runs one area. PURE tests link the
#   AddressSanitizer variants in a sanitizer build. PREFIX goes before each
#   CTest name (for one program built in several configurations).
#
# vell_fuzz(NAME SOURCES ... COMPONENTS ... LABELS ... [RUNS n] [CORPUS dir] [GUEST])
#   A libFuzzer target, built only in a sanitizer build, and run by CTest for
#   VELL_FUZZ_SECONDS (30) seconds: a fault a few edits deep takes a fuzzer
#   that long to reach, and CTest runs the targets side by side on every
#   core. With VELL_FUZZ_SECONDS=0 each runs RUNS inputs instead (a quick
#   local pass). CORPUS names a folder of seed inputs (beside
#   the CMakeLists): CTest runs each seed first, then mutates from them; the
#   seeds are read only, so a run never writes into the source tree. Their
#   list is <build>/.../NAME.seeds, which scripts/fuzz reads for longer runs. GUEST: the target reserves the guest range,
#   where AddressSanitizer keeps its shadow, so it is built without ASan
#   (UBSan only, as the whole sanitizer tree) and links the components as
#   they are; only its own SOURCES get libFuzzer's coverage, so the unit
#   under test is listed there.
#
# vell_bench(NAME SOURCES ... [COMPONENTS ...] [LIBS ...])
#   A Google Benchmark program; never run by CTest. `ninja benchmarks` builds all.

include_guard(GLOBAL)
include(GoogleTest)

set(VELL_ASAN_FLAGS -fsanitize=address)
set(VELL_FUZZ_SECONDS 30 CACHE STRING "seconds each fuzz target runs under CTest (0: its RUNS inputs)")
set(VELL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address)

if(NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()

function(vell_component name)
  cmake_parse_arguments(A "PURE" "" "SOURCES;LIBS" ${ARGN})
  set(abs "")
  foreach(s IN LISTS A_SOURCES)
    # Relative to the file that names it: a folder's .cmake fragment names
    # its own files.
    get_filename_component(p "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_LIST_DIR}")
    list(APPEND abs "${p}")
  endforeach()
  add_library(${name} OBJECT ${abs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/runtime" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY VELL_RUNTIME_COMPONENTS ${name})
  if(A_PURE AND VELL_SANITIZE)
    foreach(variant asan fuzz)
      if(variant STREQUAL "asan")
        set(flags ${VELL_ASAN_FLAGS})
      else()
        set(flags ${VELL_FUZZ_FLAGS})
      endif()
      add_library(${name}.${variant} OBJECT ${abs})
      target_include_directories(${name}.${variant} PUBLIC "${CMAKE_SOURCE_DIR}/runtime" "${CMAKE_SOURCE_DIR}")
      target_compile_options(${name}.${variant} PRIVATE ${flags})
      target_link_libraries(${name}.${variant} PUBLIC ${A_LIBS})
    endforeach()
  endif()
endfunction()

function(_vell_link_components target variant)
  foreach(c IN LISTS ARGN)
    if(variant AND TARGET ${c}.${variant})
      target_link_libraries(${target} PRIVATE ${c}.${variant})
    else()
      target_link_libraries(${target} PRIVATE ${c})
    endif()
  endforeach()
endfunction()

function(vell_test name)
  cmake_parse_arguments(A "PURE;NO_MAIN" "PREFIX" "SOURCES;COMPONENTS;LIBS;LABELS;ENV;RUN_IN" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/runtime" "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  set(variant "")
  if(A_PURE AND VELL_SANITIZE)
    set(variant asan)
    target_compile_options(${name} PRIVATE ${VELL_ASAN_FLAGS})
    target_link_options(${name} PRIVATE ${VELL_ASAN_FLAGS})
  endif()
  _vell_link_components(${name} "${variant}" ${A_COMPONENTS})
  if(A_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${A_LIBS})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${A_LIBS})
  endif()
  # The environment reaches both discovery and every test through env(1),
  # and RUN_IN (a command that runs the test program given after it) wraps
  # both: gtest_discover_tests runs a target's emulator for both.
  if(A_ENV OR A_RUN_IN)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${A_RUN_IN} /usr/bin/env ${A_ENV})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_PREFIX}"
                       PROPERTIES LABELS "${A_LABELS}")
  # A list of labels does not survive the discovery script's properties (it
  # keeps the first); a second script, run after the discovery, sets them.
  list(LENGTH A_LABELS nlabels)
  if(nlabels GREATER 1)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${script}" "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
  _vell_label_target(${name} ${A_LABELS})
endfunction()

# Each CTest label gets a target `tests_<label>` that builds the programs of
# its vell_test tests, so a run of some labels (scripts/test --label-targets
# -L) builds only those; vell_label_targets() makes them once every test is
# known, and writes the labels to vell_labels.txt in the build tree.
function(_vell_label_target target)
  foreach(l IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY VELL_LABELS ${l})
    set_property(GLOBAL APPEND PROPERTY VELL_LABEL_TARGETS_${l} ${target})
  endforeach()
endfunction()

function(vell_label_targets)
  get_property(labels GLOBAL PROPERTY VELL_LABELS)
  list(REMOVE_DUPLICATES labels)
  list(SORT labels)
  foreach(l IN LISTS labels)
    get_property(targets GLOBAL PROPERTY VELL_LABEL_TARGETS_${l})
    add_custom_target(tests_${l})
    add_dependencies(tests_${l} ${targets})
  endforeach()
  string(REPLACE ";" "\n" text "${labels}")
  file(WRITE "${CMAKE_BINARY_DIR}/vell_labels.txt" "${text}\n")
endfunction()

function(vell_fuzz name)
  cmake_parse_arguments(A "GUEST" "RUNS;CORPUS" "SOURCES;COMPONENTS;LIBS;LABELS" ${ARGN})
  if(NOT VELL_SANITIZE)
    return()
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 50000)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/runtime" "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  if(A_GUEST)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    _vell_link_components(${name} "" ${A_COMPONENTS})
  else()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    _vell_link_components(${name} fuzz ${A_COMPONENTS})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set(seeds "")
  if(A_CORPUS)
    get_filename_component(dir "${A_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(GLOB files LIST_DIRECTORIES false "${dir}/*")
    list(SORT files)
    if(NOT files)
      message(FATAL_ERROR "fuzz target ${name}: no seed inputs in ${dir}")
    endif()
    # A new seed file is seen at the next configure.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}")
    string(REPLACE ";" "," list "${files}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds" "${list}")
    set(seeds "-seed_inputs=@${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds")
  endif()
  if(VELL_FUZZ_SECONDS GREATER 0)
    set(bound -max_total_time=${VELL_FUZZ_SECONDS})
  else()
    set(bound -runs=${A_RUNS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${bound} -seed=1 -rss_limit_mb=2048 ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS};fuzz")
  _vell_label_target(${name} ${A_LABELS} fuzz)
endfunction()

function(vell_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/runtime" "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  _vell_link_components(${name} "" ${A_COMPONENTS})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${A_LIBS})
  add_dependencies(benchmarks ${name})
endfunction()
