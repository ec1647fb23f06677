# What the user approves or trusts is what runs: a test run keeps the command its card named, the
# git write gate knows a workspace by what it is, saved names lose what names lose, a file of no
# reported size is read, a permission hook's refusal is said to be the hook's.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchToolAnswers[.]")
tv_case_more_labels(agent_core_tests security_review_13 "^RepoWriteGate[.]AHeldWorkspaceReachedByAnotherPath")
tv_case_more_labels(media_tests security_review_13 "^MediaTest[.]SavedNamesLoseLineSeparatorsAndMarkStorms")
tv_case_more_labels(local_store_tests security_review_13 "^SanitizeFileNameBytes[.]BytesThatAreNoText")
tv_case_more_labels(agent_turn_tests security_review_13 "^DecideApproval[.]APermissionHooksRefusal")
# Security, fourteenth round: a card binds what runs. A test run's card shows what its command
# resolves to (a package's scripts, a make target's recipe, the conftest.py files pytest loads, a
# script it names) and which of them this session wrote, and a run whose files changed after the
# card is refused; an upload opens the file its card judged, with no link on the way, or sends
# nothing; a card's whole text is bounded, saying so; a relative path is named where it lands; the
# git write gate holds a workspace's git directory by what it is, renamed or bound elsewhere
# during the hold.
tv_case_more_labels(agent_app_tests security_review_14 "^DispatchCardBinding[.]")
tv_case_more_labels(agent_core_tests security_review_14
  "^(ApprovalTexts[.](ARelativePathIsNamedWholeFromTheRoot|TheWholeTextIsBoundedSayingSo)|RepoWriteGate[.]AGitDirectoryRenamedOrMountedDuringTheHoldIsHeldByWhatItIs)$")
