# Settings shared by every target built from our own sources.
set(TILVARON_WARNINGS -Wall -Wextra -Werror)

# Sources per unity unit. Every unit generates again the code of the JSON, Asio and standard
# templates it uses: unoptimised, fewer and larger units cost less in all. Measured in one run,
# processor time: the agent application's 234 batched sources in four units of 59 took 132 s where
# eight of 32 took 162 s (1.4 GB a unit at most), its tests' 139 in three of 47 took 201 s where
# five of 32 took 237 s (2.5 GB a unit at most); before that, two batches of 16 had cost half as
# much time again as one of 32. A target's sources are shared out evenly among as few units as the
# limit allows, so that no unit is a small remainder compiled again beside the others.
# Every configuration batches alike, so that a source lands in the same unit, beside the same
# neighbours, unoptimised and optimised: what compiles in one compiles in the other. Optimised, the
# same batches cost a sixth less processor time than batches of 8 (the programs `make test` builds
# optimised: 1 202 s against 1 490 s) and give a smaller program; the start-up layout
# (cmake/start-order.txt) names sections by the unit that holds them, so it is generated for these.
set(TILVARON_UNITY_BATCH 64)
set(TILVARON_TEST_UNITY_BATCH 48)
set(TILVARON_EVEN_UNITY_BATCHES ON)

# tv_unity_batch_limit(target limit) sets the most sources a unity unit of the target takes. The
# batch size is chosen once the target's directory is read whole (when every
# source and its SKIP_UNITY_BUILD_INCLUSION is known): the batched sources in equal shares among
# ceil(count / limit) units.
function(tv_unity_batch_limit target limit)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${limit} TV_UNITY_BATCH_LIMIT ${limit})
  if(TILVARON_EVEN_UNITY_BATCHES)
    get_target_property(_deferred ${target} TV_UNITY_BATCH_DEFERRED)
    if(NOT _deferred)
      set_target_properties(${target} PROPERTIES TV_UNITY_BATCH_DEFERRED ON)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL tv_even_unity_batches [[${target}]])")
    endif()
  endif()
endfunction()

function(tv_even_unity_batches target)
  get_target_property(_limit ${target} TV_UNITY_BATCH_LIMIT)
  get_target_property(_sources ${target} SOURCES)
  set(_count 0)
  foreach(_source IN LISTS _sources)
    if(_source MATCHES "\\.(cpp|cc|cxx)$")
      get_source_file_property(_skip ${_source} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT _skip)
        math(EXPR _count "${_count} + 1")
      endif()
    endif()
  endforeach()
  if(_count GREATER _limit)
    math(EXPR _units "(${_count} + ${_limit} - 1) / ${_limit}")
    math(EXPR _size "(${_count} + ${_units} - 1) / ${_units}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${_size})
  endif()
endfunction()

# tv_library(name SOURCES ... [PCH ...] [NO_UNITY])
# One library per folder under src/. Sources are listed by glob so that
# adding a unit never needs an edit here.
function(tv_apply_common target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TILVARON_WARNINGS}>)
  # GCC 12 at -O2/-O3 reports these through inlined standard-library code where no fault
  # exists; keep them as warnings in optimised builds so benchmarks still build.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=stringop-overflow>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=maybe-uninitialized>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=array-bounds>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=restrict>
    # Asio's coroutine frames: allocated by its frame operator new, freed by the matching
    # aligned delete, which GCC reads as free() of new'd memory once both are inlined.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-error=mismatched-new-delete>)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  tv_unity_batch_limit(${target} ${TILVARON_UNITY_BATCH})
endfunction()

# The headers that most units include and that cost the most to parse: JSON, the common standard
# headers, and Asio's coroutine front with its io_context and timers (not the sockets).
set(TILVARON_SHARED_PCH
  <nlohmann/json.hpp> <string> <string_view> <vector> <optional> <expected> <filesystem> <map>
  <set> <unordered_map> <unordered_set> <deque> <array> <memory> <variant> <functional>
  <algorithm> <chrono> <mutex> <atomic> <system_error> <fstream> <sstream>
  <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp>)

# tv_shared_pch(target) gives a library that has no precompiled headers of its own the shared set
# (built once, in tv_src_pch). Its flags must match: no -pthread or other code-model options.
function(tv_shared_pch target)
  target_precompile_headers(${target} REUSE_FROM tv_src_pch)
endfunction()

# tv_test(name LIBS ... LABELS ...) builds one test executable from every
# *_test.cpp under tests/<dir>/ and registers its cases with CTest.
function(tv_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tv_apply_common(${name})
  # Test units spend most of their time generating the same gtest, gmock, JSON and Asio code again:
  # unoptimised, two batches of 16 cost a third more than one of 32 (file-scope names stay unique
  # across a folder's tests). Only the largest executables have more than one unit.
  tv_unity_batch_limit(${name} ${TILVARON_TEST_UNITY_BATCH})
  target_precompile_headers(${name} REUSE_FROM tv_test_pch)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST ${name}_CASES
    PROPERTIES ENVIRONMENT "TV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # Labels are a list, which the discovery script would flatten into separate
  # property arguments; set them after discovery instead.
  set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${_labels_file}
    "if(${name}_CASES)\n  set_tests_properties(\${${name}_CASES} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "  foreach(_case IN LISTS ${name}_CASES)\n    set(\"_tv_labels_\${_case}\" \"${T_LABELS}\")\n  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
endfunction()
