# Twelfth security round, the git tool: the remote forms that run the repository's hook whatever git
# is told refused before the card while it holds one (with the kernel's confinement and without it).
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitHooks[.]")
# The plain keys a call reaching a remote admits (fetch.prune, rerere.enabled, maintenance and gc
# values, core.editor), their neighbours that name a program, a path, a host or a transport refused.
tv_case_labels(agent_builtin_tools_tests "agent_tools;agent_git;security_review_12" "^GitPlainKeysAdmitted[.]")
# A child whose whole process group ends with this process: its grandchildren end with it.
tv_case_more_labels(base_tests security_review_12 "^ChildGroupDeath[.]")
# The private folders of git calls a killed run left, swept at the next start, by exact name and
# owner, never through a link, never a live call's.
tv_case_labels(agent_builtin_tools_tests "agent_tools;agent_git;security_review_12" "^GitPrivateFolders[.]" "^GitHooksForms[.]")
# A killed application's git processes end with it (its transport included) and its private
# folders go at the next start; the user's credential store that cannot take its lock is said to
# have left its entry; a repository's plain maintenance settings let an approved remote call run.
tv_case_more_labels(agent_app_tests security_review_12 "^DispatchGitLifetime[.]" "^DispatchGitRemoteRuns[.]")
