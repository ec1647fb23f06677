# The form card's values as the model wrote them, each shown in its input or beside it, an empty
# input never taken as filled (the card, its submission and the log recorded from the application).
tv_ui_labels("security_review_13" workbench_form_values.test.js)
set_property(TEST page_replies_record APPEND PROPERTY LABELS security_review_13)
# The checks of file readers and background jobs, each failing on every planted form.
set_property(TEST file_readers_scan_finds_readers background_jobs_self_test APPEND PROPERTY LABELS security_review_13)
# The form card keeps its height and its buttons' place as its red line comes and goes, in the real
# window (run under scripts/run-desktop-tests.sh; a screenshot in e2e-artifacts).
add_test(NAME workbench_form_still_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/workbench_form_still.py $<TARGET_FILE:tilvaron>
    ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh ${CMAKE_BINARY_DIR}/e2e-artifacts $<TARGET_FILE:tv_fake_chat_server>)
set_tests_properties(workbench_form_still_desktop PROPERTIES LABELS "shell;reachable_13" TIMEOUT 300)
