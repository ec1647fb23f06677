# What the user approves or trusts is what runs: a test run keeps the command its card named, the
# git write gate knows a workspace by what it is, saved names lose what names lose, a file of no
# reported size is read, a permission hook's refusal is said to be the hook's.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchToolAnswers[.]")
tv_case_more_labels(agent_core_tests security_review_13 "^RepoWriteGate[.]AHeldWorkspaceReachedByAnotherPath")
tv_case_more_labels(media_tests security_review_13 "^MediaTest[.]SavedNamesLoseLineSeparatorsAndMarkStorms")
tv_case_more_labels(local_store_tests security_review_13 "^SanitizeFileNameBytes[.]BytesThatAreNoText")
tv_case_more_labels(agent_turn_tests security_review_13 "^DecideApproval[.]APermissionHooksRefusal")
