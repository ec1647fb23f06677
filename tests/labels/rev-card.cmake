# Review of the approval card's drawing: padding of any kind of blank collapsed into the head, a
# path named where it leads past links on the way, combining marks past a plain stack and
# ill-formed sequences drawn as their codes.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchCardReview[.]")
