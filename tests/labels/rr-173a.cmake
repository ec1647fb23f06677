# The stores' files as an editor or another program leaves them (a byte-order mark, bytes that are
# no UTF-8, JSON of another shape), and a connector's log-ins answered out of order.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchSetAsideBytes[.]")
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchLoginOrder[.]")
