# Nothing sent during a stall of the home node is lost: after each reconnect every listed channel
# is pulled again from just below its first missing post.
set_property(TEST ui_channels APPEND PROPERTY LABELS reliability_13)
# A direct message sent again after a reconnect is the same frame, one message at the peer.
tv_case_more_labels(connection_tests reliability_13 "^ConnectionLifecycle[.]ADirectMessageSentAgainAfterAReconnectIsOneMessageAtThePeer$")
