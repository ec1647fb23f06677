# `make run-local SECOND=1` told apart from what its pid files say: a stale file or a number that
# another program has now starts the second user anew; a run going on is handed over to; a local run
# that ended, or whose number is another program's, is said to have ended. No window, no fakes.
add_test(NAME local_run_second_start
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/local_run_second_start.py
    ${CMAKE_SOURCE_DIR}/scripts/run-local.sh)
set_tests_properties(local_run_second_start PROPERTIES LABELS "newcomer_roads_12" TIMEOUT 120)
