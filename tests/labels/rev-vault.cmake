# The device vault's opening at the keyring's unlock prompt while the vault is locked and unlocked
# again meanwhile: the calls that waited for it are answered with the vault as it is then.
tv_case_more_labels(ipc_tests reliability_12 "^VaultOpeningTiming[.]")
# Memory running out while the opening tells the calls that waited for it: each is still told.
tv_case_more_labels(vault_tests reliability_12 "^OpeningWaitersMemory[.]")
