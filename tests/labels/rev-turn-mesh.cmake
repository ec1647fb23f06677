# Thirteenth reliability round, the review of damaged session metadata: a session whose meta.json
# is a folder, a FIFO, a link to a device or outside, a file past the bound or a text that does not
# decode is listed, sent to and deleted, and what stood there is set aside rather than written
# over; a session folder copied whole is listed under its own name, not as a second original.
# (The compacting turn whose disk fills or gets room back at each step is a case of
# DispatchHeldCompaction, labelled with its suite.)
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchOddMeta[.]")
