# A store whose repeated ids' copy cannot be made (the disk full) leaves its file as the user wrote
# it and refuses changes until the copy is made; a link where the copy goes is neither the copy nor
# written through. Ids that differ only by surrounding spaces are one id.
tv_case_more_labels(agent_app_tests reliability_13 "^DispatchRepeatedCopy[.]")
# A callback that is not the log-in's own redirect is never told that the log-in was completed.
tv_case_more_labels(agent_app_tests reliability_13
                    "^DispatchOAuthFailure[.]AForgedCallbackAndAReplacedLogInLeaveTheRowsAndTheNewerLogIn$")
