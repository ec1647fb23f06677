# A storm of combining marks kept apart by joiners is cut on a saved name as one run.
tv_case_more_labels(local_store_tests security_review_13
  "^SanitizeFileNameBytes[.]MarkStormsThroughKeptJoinersKeepFourMarks$")
