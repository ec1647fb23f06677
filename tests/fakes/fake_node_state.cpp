#include "fakes/fake_node_state.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_device_registry.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "mesh/identity_codec.hpp"

namespace fakes {

namespace fake_node_state_detail {

constexpr const char* kStateFile = "node-state.json";

void restore_accounts(FakeDeviceRegistry& registry, const nlohmann::json& state) {
  if (!state.contains("accounts") || !state["accounts"].is_array()) return;
  for (const auto& a : state["accounts"]) {
    if (!a.is_object()) continue;
    // A state an earlier version kept holds the password itself: it is taken as the account's
    // password and only its record is kept from now on.
    const bool in_clear = !a.contains("password_record");
    FakeAccount account{a.value("local", ""),
                        a.value("domain", ""),
                        in_clear ? a.value("password", "") : a.value("password_record", ""),
                        {}};
    auto id = base::hex_decode(a.value("id", ""));
    // The length must match before the copy below, which writes as many bytes as were decoded into
    // a fixed-size array. An entry without a local name is dropped too.
    if (!id || id->size() != account.identity.size() || account.local.empty()) continue;
    std::copy(id->begin(), id->end(), account.identity.begin());
    // An account the registry already has wins over the saved one with the same local name and
    // domain.
    if (registry.account(account.local, account.domain)) continue;
    if (in_clear)
      registry.add_account(std::move(account));
    else
      registry.restore_account(std::move(account));
  }
}

// All devices sit in one string, so a failure at either decoding step restores none of them,
// whereas a skipped account leaves the others.
void restore_devices(FakeDeviceRegistry& registry, const nlohmann::json& state) {
  if (!state.contains("devices") || !state["devices"].is_string()) return;
  auto bytes = base::base64_decode(state["devices"].get<std::string>());
  if (!bytes) return;
  auto list = mesh::decode_device_list(*bytes);
  if (!list) return;
  registry.restore_devices({list->devices().begin(), list->devices().end()});
}

}  // namespace fake_node_state_detail

crypto::Ed25519KeyPair fake_node_key(const std::filesystem::path& state_dir) {
  if (state_dir.empty()) return crypto::Ed25519KeyPair::generate();
  const std::filesystem::path path = state_dir / "node-key";
  std::ifstream in(path);
  if (in.is_open()) {
    std::string text;
    // Only the first line counts; getline also strips the newline that the writing branch below
    // appends.
    std::getline(in, text);
    auto bytes = base::hex_decode(text);
    auto seed = bytes ? crypto::SecretKey::from_bytes(*bytes) : std::nullopt;
    // Throwing here, rather than falling through to generate(), keeps a damaged file from being
    // replaced by a new identity.
    if (!seed) throw std::runtime_error("the key file " + path.string() + " does not hold 64 hex digits");
    return crypto::Ed25519KeyPair::from_seed(*seed);
  }
  auto key = crypto::Ed25519KeyPair::generate();
  std::filesystem::create_directories(state_dir);
  // The seed is enough, since from_seed rebuilds the pair from it: 32 bytes become 64 hex digits.
  const std::string text = base::hex_encode(key.seed().view()) + "\n";
  if (auto written = base::write_atomic(path, base::as_bytes(text), std::filesystem::perms(0600)); !written)
    throw std::runtime_error("cannot write " + path.string() + ": " + written.error().message);
  return key;
}

nlohmann::json read_node_state(const std::filesystem::path& state_dir) {
  if (state_dir.empty()) return nlohmann::json::object();
  std::ifstream in(state_dir / fake_node_state_detail::kStateFile);
  // With exceptions off, a missing, empty or malformed file gives a discarded value, which is not
  // an object and so ends as {}.
  nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
  return state.is_object() ? state : nlohmann::json::object();
}

void restore_node_state(FakeDeviceRegistry& registry, FakeDirectoryHub& directory,
                        const nlohmann::json& state) {
  namespace d = fake_node_state_detail;
  d::restore_accounts(registry, state);
  d::restore_devices(registry, state);
  directory.seed(nlohmann::json{{"names", state.value("names", nlohmann::json::array())}});
}

base::Status keep_node_state(const std::filesystem::path& state_dir, const FakeDeviceRegistry& registry,
                             const FakeDirectoryHub& directory) {
  nlohmann::json accounts = nlohmann::json::array();
  // The registry's password goes out as "password_record"; that member's presence makes
  // restore_accounts take it as a record and not as clear text.
  for (const auto& a : registry.accounts())
    accounts.push_back({{"local", a.local},
                        {"domain", a.domain},
                        {"password_record", a.password},
                        {"id", base::hex_encode(a.identity)}});
  mesh::DeviceList devices;
  for (auto& info : registry.all_devices()) *devices.add_devices() = std::move(info);
  // The serialized device list is binary, and dump() rejects strings that are not UTF-8, hence the
  // base64.
  const nlohmann::json state = {
      {"accounts", std::move(accounts)},
      {"names", directory.names_json()},
      {"devices", base::base64_encode(base::as_bytes(devices.SerializeAsString()))}};
  const std::string text = state.dump(2) + "\n";
  return base::write_atomic(state_dir / fake_node_state_detail::kStateFile, base::as_bytes(text),
                            std::filesystem::perms(0600));
}

}  // namespace fakes
