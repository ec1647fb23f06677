# The stores' files with a byte-order mark in odd places.
tv_case_more_labels(agent_app_tests failure_words_12 "^DispatchBomEdges[.]")
