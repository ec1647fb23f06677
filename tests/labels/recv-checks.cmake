# A received file's name cleaned before it becomes a file name or is shown; the two source checks'
# further forms.
tv_case_more_labels(base_tests security_review_12 "^UnseenChars[.]")
tv_case_more_labels(media_tests security_review_12 "^MediaTest[.]SavedNamesLoseWhatReordersOrShowsNothing$")
set_property(TEST file_readers_only_through_base file_readers_scan_finds_readers background_jobs
             background_jobs_self_test
             APPEND PROPERTY LABELS security_review_12)
tv_ui_labels("security_review_12" received_file_names.test.js)
tv_case_more_labels(shell_tests security_review_12 "^TrayTimer[.]AFunctionThatThrowsIsLoggedAndTheLoopGoesOn$")
