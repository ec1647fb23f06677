# Thirteenth security round, the market's install bound to its step: the listing gives each entry
# the digest of what its install takes, the page sends it with the install, and an entry that
# changed since (a refresh, a source that serves another payload) is refused with nothing written.
# The page's side is in ui_trust_rows, which sec-trust.cmake already labels.
tv_case_more_labels(agent_app_tests security_review_13 "^DispatchInstallBinding[.]")
