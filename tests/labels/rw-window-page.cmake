# A domain typed on the log-in card in the real window against the try-out's registry program
# listing twenty-two domains, one with markup in its name: eight of twenty offered, the markup drawn
# as text, a text made like another registry request said as a domain it does not list (run under
# scripts/run-desktop-tests.sh).
add_test(NAME typed_domain_registry_desktop
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/typed_domain_registry.py $<TARGET_FILE:tilvaron>
    $<TARGET_FILE:tv_fake_node> $<TARGET_FILE:tv_fake_https_server> ${CMAKE_SOURCE_DIR}/scripts/e2e-app-wrapper.sh
    ${CMAKE_BINARY_DIR}/e2e-artifacts)
set_tests_properties(typed_domain_registry_desktop PROPERTIES LABELS "shell;reachable_12" TIMEOUT 300)
