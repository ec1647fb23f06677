# A connector edited or removed while its loopback log-in waits: a header or description edit keeps
# the log-in, another client id or authorisation address withdraws it, one connector's removal
# leaves another's log-in alone, and a removal racing the token answer leaves no token behind.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchLoginWithdraw[.]")
