# A received file's name longer than a file name holds is cut to what it holds.
tv_case_more_labels(media_tests security_review_12 "^MediaTest[.]LongNamesAreCutToWhatAFileNameHolds$")
