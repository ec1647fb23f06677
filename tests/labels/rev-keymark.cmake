# A stored key outlasts a keyring that answers for a while as an empty one, and a providers.json
# set aside as damaged: no save marks such a provider without a key or removes its stored key.
tv_case_more_labels(agent_model_tests reliability_12 "^ProviderKeyMarkHolds[.]")
tv_case_more_labels(agent_app_tests reliability_12 "^ProviderKeyMarkHolds[.]")
