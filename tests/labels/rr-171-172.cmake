# A connector listing tools of odd input schemas: each is offered to the model as an object schema.
tv_case_more_labels(agent_app_tests reachable_12 "^LiveStateRequest[.]AConnectorsToolsOfOddInputSchemasAreOfferedWithObjectSchemas$")
# A user connector running under a workspace connector's name stays connected when that one leaves.
tv_case_more_labels(agent_app_tests reachable_12 "^DispatchTrust[.]AUserConnectorRunningUnderAWorkspaceConnectorsNameIsNotDisconnectedWhenThatLeaves$")
# U+FFFE and U+FFFF in a spreadsheet's cell or sheet name travel escaped, so the file stays readable.
tv_case_more_labels(agent_office_write_tests newcomer_roads_12 "^XlsxWriteTool[.]NoncharactersTravelEscaped$")
