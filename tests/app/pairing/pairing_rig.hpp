// Test stand-ins shared by the pairing tests: a clock the tests set, a sender that records the
// frames instead of sending them, and an approving installation with an unlocked vault.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/pairing/pair_approval.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/identity_store.hpp"
#include "crypto/ed25519.hpp"
#include "support/temp_dir.hpp"

namespace pairing_rig {

using namespace app::pairing;
using namespace app::state;
namespace asio = boost::asio;

constexpr std::uint64_t kNow = 1'700'000'000'000;
inline std::atomic<std::uint64_t> g_now{kNow};
inline std::uint64_t test_now() { return g_now.load(); }

struct Sent {
  crypto::PublicKey to;
  std::string type_url;
  std::string json;
};

class RecordingSender : public PairSender {
 public:
  std::vector<Sent> sent;
  bool fail = false;

  asio::awaitable<mesh_client::CallResult<void>> send_direct(crypto::PublicKey to, std::string type_url,
                                                             std::string json) override {
    if (fail) co_return mesh_client::call_failed("connection lost");
    sent.push_back(Sent{to, std::move(type_url), std::move(json)});
    co_return mesh_client::CallResult<void>{};
  }
};

inline crypto::PublicKey key_of(std::uint8_t n) {
  crypto::PublicKey k;
  k.fill(n);
  return k;
}

// The approving installation: an unlocked vault with the identity's seed, connected.
struct Approver {
  test_support::TempDir dir;
  app::vault::VaultKeySlot slot;
  crypto::Ed25519KeyPair identity = crypto::Ed25519KeyPair::generate();
  PairRequestRegistry registry;
  RecordingSender sender;
  ApprovingDevice device{registry, slot, dir.path(),
                         ApprovingConnection{{identity.public_key(), key_of(0xDE)}, &sender}, &test_now};

  explicit Approver(bool admin = true) {
    g_now = kNow;
    const auto vault_key = crypto::SecretKey::random();
    slot.store(vault_key);
    if (admin) {
      auto ids = app::vault::identities_dir(dir.path());
      EXPECT_TRUE(ids && app::vault::store_identity_seed(vault_key, *ids, identity.seed().view()));
    }
  }
  std::vector<std::string> audit() const { return app::vault::read_audit_log(dir.path(), 100); }
};

}  // namespace pairing_rig
