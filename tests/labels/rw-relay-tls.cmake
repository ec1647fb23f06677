# A provider's test answered by the server with its own message (one naming a certificate, SSL or a
# handshake) is said as the server said it, never as a failure to reach it.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchModelTestCauses[.]")
