# Whether a provider has an API key, kept with the provider in providers.json: a provider without
# one is used while the keyring cannot answer (locked, silent, no secret service), going out
# without an Authorization header and never asking the keyring; one whose key cannot be read is
# still refused with the keyring's cause; the views' words for each; the migration of providers
# saved before the mark; the computer-use vision request without a key.
tv_case_more_labels(agent_model_tests reliability_12 "^ProviderKeyMark[.]")
tv_case_more_labels(agent_app_tests reliability_12 "^KeylessProvider[.]" "^ProviderKeylessUser[.]"
  "^ProviderKeyUnread[.]AProviderWithoutAKeyStillCallsWithoutOne$")
tv_case_more_labels(agent_browser_tests reliability_12 "^VisionExchangeTest[.]AnEmptyKeySendsNoAuthorisation$")
# The same through the real host and its keyring, on a private session bus: with no secret
# service, with a silent one and with a locked one (the stand-in).
foreach(_suite KeylessNoService KeylessSilent KeylessLocked)
  add_test(NAME agent_host_bus_${_suite}
    COMMAND dbus-run-session --config-file=${TV_QUIET_SESSION_BUS} -- $<TARGET_FILE:agent_host_bus_tests>
      --gtest_filter=${_suite}.*)
  set_tests_properties(agent_host_bus_${_suite} PROPERTIES LABELS "agent_host;reliability_12" TIMEOUT 600)
endforeach()
# The workbench's list and form for a provider without a key while the keyring cannot answer
# (page test over the recorded replies).
tv_ui_labels("reliability_12;page_shapes" workbench_keyless_provider.test.js)
# The workbench in the real window with no session bus at all (its address names no bus, so that
# nothing is started in its place): the provider without a key answers the turns, as with a
# keyring (run under scripts/run-desktop-tests.sh; screenshots in e2e-artifacts/no-session-bus).
foreach(_name widths tables)
  add_test(NAME workbench_${_name}_no_bus_desktop
    COMMAND env DBUS_SESSION_BUS_ADDRESS=unix:path=${CMAKE_BINARY_DIR}/no-session-bus/none
      ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/workbench_${_name}.py $<TARGET_FILE:tilvaron>
      ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh ${CMAKE_BINARY_DIR}/e2e-artifacts/no-session-bus
      $<TARGET_FILE:tv_fake_chat_server>)
  set_tests_properties(workbench_${_name}_no_bus_desktop PROPERTIES LABELS "shell;reliability_12" TIMEOUT 300)
endforeach()
