// What the stand-in home node keeps in a state directory across its restarts, as a real node
// keeps its records: its key in DIR/node-key (made on the first start, read on every later one),
// and in DIR/node-state.json its accounts (each password only as its Argon2id record, as a node
// keeps it), its names and its device records (certificates, labels, revocations and freezes).
// The state is read once at the start and written when the node stops.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "crypto/ed25519.hpp"

namespace fakes {

class FakeDeviceRegistry;
class FakeDirectoryHub;

// The node's key from `state_dir`, or made and written there; a fresh one without a directory.
// A key file that does not hold 64 hex digits, or one that cannot be written, throws.
crypto::Ed25519KeyPair fake_node_key(const std::filesystem::path& state_dir);

// What an earlier run kept: {"accounts": [{"local", "domain", "password_record", "id"}], "names": [...],
// "devices": the device records as one DeviceList record, in base64}; {} without a directory or a
// file that reads.
nlohmann::json read_node_state(const std::filesystem::path& state_dir);

// Accounts, names and devices of `state` into the node's registry and directory; parts that do not
// read are left out.
void restore_node_state(FakeDeviceRegistry& registry, FakeDirectoryHub& directory,
                        const nlohmann::json& state);

// Replaces DIR/node-state.json with what the registry and the directory hold now.
base::Status keep_node_state(const std::filesystem::path& state_dir, const FakeDeviceRegistry& registry,
                             const FakeDirectoryHub& directory);

}  // namespace fakes
