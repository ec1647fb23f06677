# A storm of combining marks kept apart by joiners is cut on a saved name as one run.
tv_case_more_labels(local_store_tests security_review_13
  "^SanitizeFileNameBytes[.]MarkStormsThroughKeptJoinersKeepFourMarks$")
# A folder of a held workspace mounted elsewhere keeps its git directory held through the mount.
tv_case_more_labels(agent_core_tests security_review_13
  "^RepoWriteGate[.]AFolderOfAHeldWorkspaceMountedElsewhereIsHeldTheSame$")
