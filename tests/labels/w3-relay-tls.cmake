# A model request or a connector refused at its TLS layer names the certificate or the handshake
# in Chinese and what to check; the recorder's untrusted HTTPS server gives the page tests the
# application's own answers (the page tests and the window's relay refusals carry the label already).
tv_case_more_labels(agent_model_tests failure_words_12 "^ModelErrors[.]ATlsFailureNamesTheCertificateOrTheHandshake$")
set_property(TEST page_replies_record APPEND PROPERTY LABELS failure_words_12)
# A dial whose only path is a relay that refuses ends with the relay's cause once it has refused,
# and asks the relay afresh on the next dial.
tv_case_more_labels(p2p_reach_tests failure_words_12 "^RelayRefusal[.]")
