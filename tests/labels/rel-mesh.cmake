# Nothing sent during a stall of the home node is lost: after each reconnect every listed channel
# is pulled again from just below its first missing post.
set_property(TEST ui_channels APPEND PROPERTY LABELS reliability_13)
# A direct message sent again after a reconnect is the same frame, one message at the peer.
tv_case_more_labels(connection_tests reliability_13 "^ConnectionLifecycle[.]ADirectMessageSentAgainAfterAReconnectIsOneMessageAtThePeer$")
# A relay that flaps is asked again at a dial made in its grown pause: the dial ends with the
# relay's refusal, not as a silent peer's time-out.
tv_case_more_labels(p2p_reach_tests reliability_13 "^RelayRefusal[.]AFlappingRelayIsAskedAgainAtTheDialAndItsRefusalIsTheCause$")
