# A received file's name: cut to what a file name holds, and what a script's shaping needs kept.
tv_case_more_labels(media_tests security_review_12 "^MediaTest[.]LongNamesAreCutToWhatAFileNameHolds$")
