# Settings shared by every target built from our own sources.
set(TILVARON_WARNINGS -Wall -Wextra -Werror)

# Sources per unity unit. Every unit generates again the code of the JSON, Asio and standard
# templates it uses: unoptimised, two batches of 16 of the agent application compile in half as
# much time again as one of 32 (larger batches still save a little, but a unit then takes a
# gigabyte and more). Optimised, the application built from batches of 32 kept 1.4 MB more of its
# main process resident once started (the same code, laid out otherwise), so an optimised build
# keeps batches of 8, and of 16 for tests.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TILVARON_UNITY_BATCH 32)
  set(TILVARON_TEST_UNITY_BATCH 32)
else()
  set(TILVARON_UNITY_BATCH 8)
  set(TILVARON_TEST_UNITY_BATCH 16)
endif()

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
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TILVARON_UNITY_BATCH})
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
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${TILVARON_TEST_UNITY_BATCH})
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
