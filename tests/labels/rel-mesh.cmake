# Nothing sent during a stall of the home node is lost: after each reconnect every listed channel
# is pulled again from just below its first missing post.
set_property(TEST ui_channels APPEND PROPERTY LABELS reliability_13)
# A direct message sent again after a reconnect is the same frame, one message at the peer.
tv_case_more_labels(connection_tests reliability_13 "^ConnectionLifecycle[.]ADirectMessageSentAgainAfterAReconnectIsOneMessageAtThePeer$")
# A relay that flaps is asked again at a dial made in its grown pause: the dial ends with the
# relay's refusal, not as a silent peer's time-out.
tv_case_more_labels(p2p_reach_tests reliability_13 "^RelayRefusal[.]AFlappingRelayIsAskedAgainAtTheDialAndItsRefusalIsTheCause$")
# A channel post and a direct message made while the home node stalls past the receiver's liveness
# check reach the receiver after its reconnect, once each, in two windows against the fake node
# (run under scripts/run-desktop-tests.sh).
add_test(NAME node_stall_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/node_stall.py $<TARGET_FILE:tilvaron>
    $<TARGET_FILE:tv_fake_node> ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(node_stall_desktop PROPERTIES LABELS "shell;reliability_13" TIMEOUT 300)
