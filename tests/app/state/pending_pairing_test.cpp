// The new device's pairing slot (secrets wiped on release) and the approving device's registry
// of pending requests (live window, limit, duplicate ids, code check).
#include <gtest/gtest.h>

#include <algorithm>

#include "app/state/pending_pairing.hpp"

namespace pending_pairing_test {

using namespace app::state;

// True if all bytes of the key are zero, which is how the tests recognise a wiped secret.
bool is_zero(const crypto::SecretKey& key) {
  return std::all_of(key.view().begin(), key.view().end(), [](std::uint8_t b) { return b == 0; });
}

// A record whose connection handle, when released, reports whether the record's secrets were
// already zero at that moment. `at` is set once the record sits where it will be released.
struct Watched {
  // -1 means the handle is still held, 0 that it was released while a secret was still readable, 1
  // that all three secrets were zero by then. Both members are shared pointers because the deleter
  // keeps its own copies.
  std::shared_ptr<int> wiped_at_release = std::make_shared<int>(-1);
  std::shared_ptr<const OutgoingPairing*> at = std::make_shared<const OutgoingPairing*>(nullptr);

  // The record is moved after it is made, so the deleter cannot remember an address taken here. It
  // looks the record up through `at` at the moment of release, and `at` must be set by then, since
  // it starts as null. Moving the record does not run the deleter, as the moved-from handle is
  // empty.
  OutgoingPairing make(std::string rid) {
    OutgoingPairing p;
    p.rid = std::move(rid);
    p.exchange_secret = crypto::SecretKey::random();
    p.device_secret = crypto::SecretKey::random();
    p.key = crypto::SecretKey::random();
    p.connection = std::shared_ptr<void>(new int(0), [flag = wiped_at_release, at = at](void* q) {
      delete static_cast<int*>(q);
      const OutgoingPairing& r = **at;  // its members outlive the handle: declared before it
      *flag = is_zero(r.exchange_secret) && is_zero(r.device_secret) && is_zero(*r.key) ? 1 : 0;
    });
    return p;
  }
  // Stores the address of the record inside the slot. It holds only while the record stays there,
  // so it must be taken anew for each record.
  void placed(OutgoingPairingSlot& slot) { *at = &*slot.lock().record(); }
};

TEST(OutgoingPairing, ReleaseWipesSecretsBeforeHandlesGo) {
  std::optional<OutgoingPairing> slot;
  Watched w;
  slot.emplace(w.make("r1"));
  *w.at = &*slot;
  release_pending_pairing(slot);
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(*w.wiped_at_release, 1);
  release_pending_pairing(slot);  // empty: nothing happens
  EXPECT_FALSE(slot.has_value());
}

TEST(OutgoingPairing, SlotReplaceTakeAndClear) {
  OutgoingPairingSlot slot;
  Watched first, second;
  slot.replace(first.make("r1"));
  // Has to come before the next replace, which releases this record and runs the deleter that
  // reads the address.
  first.placed(slot);
  slot.replace(second.make("r2"));
  EXPECT_EQ(*first.wiped_at_release, 1) << "the replaced record's secrets were wiped first";
  EXPECT_EQ(*second.wiped_at_release, -1);
  second.placed(slot);

  // Asking with another id must fail and leave the waiting record where it is, as the look-ups
  // below confirm.
  EXPECT_FALSE(slot.take("r1"));
  {
    auto access = slot.lock();
    EXPECT_EQ(access.find("r1"), nullptr);
    ASSERT_NE(access.find("r2"), nullptr);
  }
  EXPECT_TRUE(slot.take("r2"));
  // Taking the record also releases its handle, and again the secrets had to be zero first. A
  // second take finds nothing.
  EXPECT_EQ(*second.wiped_at_release, 1);
  EXPECT_FALSE(slot.take("r2"));

  Watched third;
  slot.replace(third.make("r3"));
  third.placed(slot);
  slot.clear();
  EXPECT_EQ(*third.wiped_at_release, 1);
}

// A request with a random key and a fixed code; created_ms alone decides whether it is still live
// at a given time.
PendingPairing entry(std::uint64_t created_ms, std::string sas = "042 917") {
  PendingPairing p;
  p.sas = std::move(sas);
  p.key = crypto::SecretKey::random();
  p.created_ms = created_ms;
  return p;
}

constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(PairRequestRegistry, LiveWindowBounds) {
  // Offsets are relative to now and both bounds are inclusive: a request 300000 ms old is live and
  // one 1 ms older is not; one stamped up to 60000 ms ahead is live too.
  const std::vector<std::pair<std::int64_t, bool>> cases = {
      {0, true}, {-300000, true}, {-300001, false}, {60000, true}, {60001, false}};
  for (const auto& [offset, live] : cases) {
    EXPECT_EQ(pending_is_live(static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + offset), kNow),
              live)
        << offset;
  }
}

TEST(PairRequestRegistry, DuplicatesLimitAndPurge) {
  PairRequestRegistry registry;
  ASSERT_TRUE(registry.insert("a", entry(kNow), kNow));
  auto dup = registry.insert("a", entry(kNow), kNow);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "重复的迁移请求");
  ASSERT_TRUE(registry.insert("b", entry(kNow), kNow));
  ASSERT_TRUE(registry.insert("c", entry(kNow), kNow));
  // Already 200000 ms old, but still inside the window, so it takes the fourth and last place and
  // "e" is refused.
  ASSERT_TRUE(registry.insert("d", entry(kNow - 200000), kNow));
  auto full = registry.insert("e", entry(kNow), kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "待处理的迁移请求过多");
  // 101 s later "d" has expired and is purged; "a" is still pending.
  const std::uint64_t later = kNow + 101000;
  // By now "d" is 200000 + 101000 = 301000 ms old, past the limit of 300000. The insert removes it
  // first, so "e" fits and the size stays at four.
  EXPECT_TRUE(registry.insert("e", entry(later), later));
  EXPECT_EQ(registry.size(), 4u);
  EXPECT_FALSE(registry.insert("a", entry(later), later));
  // Once "a" is older than 300 s the same id is accepted again.
  const std::uint64_t much_later = kNow + 300001;
  EXPECT_TRUE(registry.insert("a", entry(much_later), much_later));
}

TEST(PairRequestRegistry, ApprovalCheck) {
  PairRequestRegistry registry;
  ASSERT_TRUE(registry.insert("r", entry(kNow), kNow));
  struct Case {
    const char* typed;
    const char* error;  // nullptr: approved
  };
  // All rows work on the same request, so their order matters. A wrong code leaves it pending, the
  // right one takes it out, and the last row, with the right digits, finds nothing. "042-9l7" has
  // a letter l in place of the 1: letters are not skipped.
  const std::vector<Case> cases = {
      {"04291", "核对码不一致"},   {"0429170", "核对码不一致"}, {"", "核对码不一致"},
      {"042-9l7", "核对码不一致"}, {"042 917", nullptr},        {"042917", "迁移请求不存在或已处理"},
  };
  for (const auto& c : cases) {
    auto r = registry.take_for_approval("r", c.typed, kNow + 1000);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.typed << ": " << r.error().message;
      EXPECT_EQ(r->sas, "042 917");
      EXPECT_FALSE(is_zero(r->key));
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().message, c.error) << c.typed;
    }
  }
  ASSERT_TRUE(registry.insert("s", entry(kNow), kNow));
  // Spaces and hyphens do not count on either side: this text and the stored "042 917" both come
  // down to 042917.
  EXPECT_TRUE(registry.take_for_approval("s", " 0 4 2 - 9 1 7 ", kNow));

  ASSERT_TRUE(registry.insert("t", entry(kNow), kNow));
  // The code is right but the request is 301000 ms old. The first attempt reports the expiry and
  // drops the request, so the second no longer finds it.
  auto late = registry.take_for_approval("t", "042917", kNow + 301000);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "迁移请求已过期");
  auto again = registry.take_for_approval("t", "042917", kNow + 301000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "迁移请求不存在或已处理");

  ASSERT_TRUE(registry.insert("u", entry(kNow), kNow));
  EXPECT_TRUE(registry.remove("u").has_value());
  EXPECT_FALSE(registry.remove("u").has_value());
}

}  // namespace pending_pairing_test
