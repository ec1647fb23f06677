# Nothing the user sent is lost over a short stall of the home node or close reconnects: a link the
# transport ended is replaced at once, a direct message without its receipt is sent again (bounded)
# and kept once.
tv_case_more_labels(connection_tests reliability_14 "^LostLink[.]")
# The channels' catch-up after a reconnect: once per reconnect, side by side, from a kept mark, page
# after page, a gap the node cannot fill said; seqs exact as decimal texts.
tv_ui_labels(reliability_14 channel_catchup.test.js)
# The gateway's bye when it is stopped, whenever it is stopped: also while its registration is out.
tv_case_more_labels(gateway_tests reliability_14
  "^GatewayProgramTest[.](SigtermSaysByeAndExitsZero|AStopWhileTheRegistrationIsUnansweredSaysBye)$")
# A seq the node repeats for a different channel post is told, the first post kept.
tv_case_more_labels(connection_tests reliability_14 "^ChannelSeqs[.]")
# Direct messages during and after an 8 s stall of the try-out's node program reach the receiver.
tv_case_more_labels(connection_tests reliability_14 "^NodeStall[.]")
# A channel post whose answer a stall lost is looked for on the node after the reconnect and sent
# again only when the node does not hold it; a text posted twice stays two posts.
tv_case_more_labels(social_tests reliability_14 "^PublishRetry[.]")
