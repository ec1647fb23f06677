# An http_upload whose file is named relatively is answered before any card: the card could not say
# which file the call would open.
tv_case_more_labels(agent_app_tests security_review_13
  "^DispatchToolPrechecks[.]ACallTheToolWouldNotRunIsAnsweredBeforeAnyCard$")
