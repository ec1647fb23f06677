# Security, fourteenth round: the application's own folders are outside every work root, whichever
# workspace holds them (a write to its settings is carded naming the setting, its secret stores are
# refused to every tool); the memory gate admits the current project's entries only; a request
# makes no session of the messaging side's, nor one whose id is too long or hides characters.
tv_case_more_labels(agent_app_tests security_review_14 "^DispatchAppPlaces(Default)?[.]")
tv_case_more_labels(agent_app_tests security_review_14 "^DispatchReservedIds[.]")
# The background-job check sees a co_spawn reached through a macro the tree does not define.
set_property(TEST background_jobs_self_test APPEND PROPERTY LABELS security_review_14)
