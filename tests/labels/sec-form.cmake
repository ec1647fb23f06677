# The form card's values as the model wrote them, each shown in its input or beside it, an empty
# input never taken as filled (the card, its submission and the log recorded from the application).
tv_ui_labels("security_review_13" workbench_form_values.test.js)
set_property(TEST page_replies_record APPEND PROPERTY LABELS security_review_13)
# The checks of file readers and background jobs, each failing on every planted form.
set_property(TEST file_readers_scan_finds_readers background_jobs_self_test APPEND PROPERTY LABELS security_review_13)
