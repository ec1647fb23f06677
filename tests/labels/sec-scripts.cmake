# Fourteenth security round, what a trusted entry runs: a workspace hook, permission hook, connector
# or plug-in is bound to the files it runs; the model's write to them (or under `.agents`) is put to
# the user under every policy, a change made elsewhere lapses the trust and says which file, and a
# trust named from a listing that no longer stands trusts nothing.
tv_case_more_labels(agent_app_tests security_review_14 "^DispatchRunFiles[.]")
# A stale connector or plug-in trust is refused, never answered as trusted (the mended cases).
tv_case_more_labels(agent_app_tests security_review_14
  "^(DispatchTrust[.]ForeignDigestsMissingFilesAndMissingServicesStillAnswer|WorkspacePlugins[.]TrustKeepsOnlyDigestsOfPluginsPresentNow|WorkspaceConnectorsFiles[.]TrustTakesOnlyThisWorkspacesCurrentDigestsAndDistrustAnyGiven)$")
# The page names a workspace plug-in's sub-agents and skills before 信任.
set_property(TEST ui_trust_rows APPEND PROPERTY LABELS security_review_14)
# What a trusted entry runs however its line names it: a module, a completed name, a file its script
# loads, a plug-in folder linking elsewhere.
tv_case_more_labels(agent_app_tests security_review_14 "^DispatchRunFilesReach[.]")
