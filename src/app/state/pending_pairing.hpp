// What a pairing keeps in memory while it is under way.
//
// On the new device: its one outgoing pairing (the exchange and device secrets, the temporary
// connection's handles, the approving peer and pairing key once an offer was accepted) in a slot
// that holds at most one. On the approving device: the registry of requests that wait for the
// user's decision, at most four, each live for 300 seconds after registration.
//
// Secrets are overwritten with zeros whenever a record is released, replaced or dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::state {

inline constexpr const char* kDuplicateRequestText = "重复的迁移请求";
inline constexpr const char* kTooManyRequestsText = "待处理的迁移请求过多";
inline constexpr const char* kRequestGoneText = "迁移请求不存在或已处理";
inline constexpr const char* kRequestExpiredText = "迁移请求已过期";
inline constexpr const char* kSasMismatchText = "核对码不一致";

// A request is live from 300 s before now to 60 s after it (a clock running ahead).
inline constexpr std::int64_t kRequestMaxAgeMs = 300000;
inline constexpr std::int64_t kRequestMaxAheadMs = 60000;
inline constexpr std::size_t kMaxPendingRequests = 4;

// An offer received on the migration-string road, held until the user types the code that the
// approving device shows: only the offer whose code matches is taken. A grant its device sends
// before that is kept sealed beside it and opened only once its code is confirmed.
struct OfferCandidate {
  crypto::PublicKey sender{};
  crypto::SecretKey key;
  std::string sas;
  base::Bytes grant;  // the sealed box of an early grant; empty when none came
};

// The new device's pairing in progress.
struct OutgoingPairing {
  std::string rid;
  std::string name;  // user "@" domain
  crypto::SecretKey exchange_secret;
  crypto::PublicKey exchange_public{};
  crypto::PublicKey identity_key{};  // the temporary identity
  crypto::SecretKey device_secret;
  crypto::PublicKey device_key{};
  std::optional<crypto::PublicKey> peer;   // the only sender whose replies are taken
  std::optional<crypto::SecretKey> key;    // the pairing key, once an offer was accepted
  std::vector<OfferCandidate> candidates;  // migration-string road, before the code is confirmed
  // The temporary connection: it stays open while any holder keeps a handle. Released last.
  std::shared_ptr<void> connection;
};

// Wipes both secrets (and every pairing key), then releases the texts and the handles. An empty
// slot releases nothing.
void release_pending_pairing(std::optional<OutgoingPairing>& slot);

// The outgoing-pairing slot. Its lock is held only for work that does not wait: checking or
// replacing the record, and handling one received frame.
class OutgoingPairingSlot {
 public:
  // Exclusive access to the record while it lives.
  class Access {
   public:
    std::optional<OutgoingPairing>& record() { return *record_; }
    // The record when it is the pairing `rid`, else nothing.
    OutgoingPairing* find(std::string_view rid);
    // Releases the record (release_pending_pairing).
    void release() { release_pending_pairing(*record_); }

   private:
    friend class OutgoingPairingSlot;
    Access(std::mutex& lock, std::optional<OutgoingPairing>& record) : lock_(lock), record_(&record) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<OutgoingPairing>* record_;
  };

  OutgoingPairingSlot() = default;
  OutgoingPairingSlot(const OutgoingPairingSlot&) = delete;
  OutgoingPairingSlot& operator=(const OutgoingPairingSlot&) = delete;
  ~OutgoingPairingSlot();

  Access lock() { return Access(record_lock_, record_); }
  // Releases the record held (if any), then stores `pairing`.
  void replace(OutgoingPairing pairing);
  // Releases the record when it is the pairing `rid`; true when it did (take_outgoing_pairing).
  bool take(std::string_view rid);
  // Releases whatever is held (pair_cancel).
  void clear();

 private:
  std::mutex record_lock_;  // guards record_
  std::optional<OutgoingPairing> record_;
};

// One request on the approving device, waiting for the user's decision.
struct PendingPairing {
  std::string sas;           // "ddd ddd"
  std::string device_label;  // cleaned; the certificate's label on approval
  crypto::PublicKey peer{};  // the requester: every reply goes there
  crypto::SecretKey key;     // the pairing key
  std::uint64_t created_ms = 0;
  std::optional<crypto::PublicKey> device_key;  // present for a version-2 request
};

// Whether a request registered at `created_ms` is still live at `now_ms`.
bool pending_is_live(std::uint64_t created_ms, std::uint64_t now_ms);

// The pending-pairing registry, keyed by request id (compared byte for byte).
class PairRequestRegistry {
 public:
  // Purges entries no longer live, then inserts; "重复的迁移请求" when the id is pending,
  // "待处理的迁移请求过多" when four live entries remain.
  base::Status insert(const std::string& rid, PendingPairing entry, std::uint64_t now_ms);

  // The approval check: "迁移请求不存在或已处理" when absent; an entry no longer live is removed
  // and answers "迁移请求已过期" (handed to `expired` when given, so that the requester can be
  // told); a code whose digits differ answers "核对码不一致" and stays. Otherwise the entry is
  // removed and handed over (approved at most once).
  base::Result<PendingPairing> take_for_approval(const std::string& rid, std::string_view typed_sas,
                                                 std::uint64_t now_ms,
                                                 std::optional<PendingPairing>* expired = nullptr);

  // Removes the entry; nothing when it is not pending.
  std::optional<PendingPairing> remove(const std::string& rid);

  std::size_t size() const;

 private:
  mutable std::mutex entries_lock_;  // guards entries_
  std::map<std::string, PendingPairing> entries_;
};

}  // namespace app::state
