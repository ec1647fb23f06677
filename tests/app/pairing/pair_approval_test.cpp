// The approving device: request checks, the offer, approval with the code, grants of each kind,
// rejection, and the denials sent where the requester would otherwise wait for nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/pairing/migration_string.hpp"
#include "app/pairing/pair_approval.hpp"
#include "app/pairing/pair_key.hpp"
#include "app/pairing/pairing_rig.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/x25519.hpp"
#include "mesh/signed_payload.hpp"
#include "p2p/loopback_harness.hpp"

namespace pair_approval_test {

using namespace app::pairing;
using p2p_test::run_async;
namespace asio = boost::asio;

using namespace pairing_rig;

// The new device's side of one request.
struct NewDevice {
  // Its public half travels in the request as xpk and its secret half is used in agree. It is
  // generated for each NewDevice, so keys and codes differ from run to run.
  crypto::X25519KeyPair exchange = crypto::X25519KeyPair::generate();
  // The address the approver answers to; offers, grants and denials are all expected to go to this
  // key.
  crypto::PublicKey temp_identity = key_of(0xB2);
  // The key the certificate is issued for. Its public half is sent as dk.
  crypto::Ed25519KeyPair device = crypto::Ed25519KeyPair::generate();
  // The same for every NewDevice, so each case needs an Approver of its own: a registry that has
  // already seen this id refuses it as a duplicate.
  std::string rid = "0123456789abcdef0123456789abcdef";

  // A request that passes every check as it stands. The label contains a tab on purpose: the
  // approver must turn it into "新电脑(家)" in its description and in the certificate. dk is filled in
  // for version 1 as well, where it has to be ignored.
  Request request(std::uint32_t v = 2) const {
    return Request{v,
                   rid,
                   base::hex_encode(exchange.public_key()),
                   "新电脑\t(家)",
                   "ann@example.org",
                   kNow,
                   base::hex_encode(device.public_key())};
  }
  // The key and code this device derives from the offer it received from `approver`.
  PairKey agree(const Sent& offer_frame, const crypto::PublicKey& approver,
                bool with_device_key = true) const {
    // Repeats the key derivation from the new device's side, using only its own secrets and what
    // the offer carries. A grant that opens with the result proves both sides fed in the same
    // values.
    auto offer = decode_offer(base::as_bytes(offer_frame.json));
    EXPECT_TRUE(offer);
    const auto xpk = *app::vault::parse_hex32(offer->xpk);
    std::optional<crypto::PublicKey> dk;
    // Version 1 derives the key without the device key, so legacy callers pass false and the field
    // stays empty.
    if (with_device_key) dk = device.public_key();
    // The approver's xpk goes in twice: beside this device's secret for the exchange, and again
    // after this device's public key as the second of the two exchanged keys. The order of the
    // fields matters, since several share one type.
    return *derive_pair_key(
        PairKeyInput{exchange.secret(), xpk, rid, approver, temp_identity, exchange.public_key(), xpk, dk});
  }
};

// Folds success and failure into one string, so a single comparison checks an error and an
// unexpected success prints its description.
std::string text_of(const base::Result<base::Json>& r) {
  return r ? base::write_json_value(*r) : r.error().message;
}

// Starts each case from a valid request, spoils one or two things and checks both the message and
// that a refusal leaves nothing behind.
TEST(PairApproval, RequestChecks) {
  run_async([]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      // Edits the request, the requester's key or the approver before the check runs; the approver
      // is passed so a case can disconnect it or read its identity.
      std::function<void(Request&, crypto::PublicKey&, Approver&)> change;
      const char* error;  // nullptr: accepted
    };
    // The time cases sit on both sides of each limit: a timestamp may be 60000 ms ahead or 300000
    // ms old, and one millisecond more is refused in either direction.
    const std::vector<Case> cases = {
        {"as is", [](Request&, crypto::PublicKey&, Approver&) {}, nullptr},
        {"v3", [](Request& r, crypto::PublicKey&, Approver&) { r.v = 3; }, "迁移请求已过期"},
        {"60 s ahead", [](Request& r, crypto::PublicKey&, Approver&) { r.ts = kNow + 60000; }, nullptr},
        {"60.001 s ahead", [](Request& r, crypto::PublicKey&, Approver&) { r.ts = kNow + 60001; },
         "迁移请求已过期"},
        {"300 s old", [](Request& r, crypto::PublicKey&, Approver&) { r.ts = kNow - 300000; }, nullptr},
        {"300.001 s old", [](Request& r, crypto::PublicKey&, Approver&) { r.ts = kNow - 300001; },
         "迁移请求已过期"},
        {"empty rid", [](Request& r, crypto::PublicKey&, Approver&) { r.rid = ""; }, "迁移请求无效"},
        {"rid of 64 bytes",
         [](Request& r, crypto::PublicKey&, Approver&) {
           // 32 ASCII bytes, ten Chinese characters of three bytes each and "xx" make 32 + 30 + 2
           // = 64 bytes, the longest id accepted. The next case has 65.
           r.rid = std::string(32, 'r') +
                   "迁移请求无效迁移请求"
                   "xx";
         },
         nullptr},
        {"rid of 65 bytes", [](Request& r, crypto::PublicKey&, Approver&) { r.rid = std::string(65, 'r'); },
         "迁移请求无效"},
        {"disconnected and expired",
         [](Request& r, crypto::PublicKey&, Approver& a) {
           // Two faults at once show the order of the checks: the empty id is reported, not the
           // missing connection.
           r.rid = "";
           a.device.connection.reset();
         },
         "迁移请求无效"},
        {"disconnected",
         [](Request& r, crypto::PublicKey&, Approver& a) {
           // Here the missing connection is reported, so it is checked before xpk is parsed.
           r.xpk = "bad";
           a.device.connection.reset();
         },
         "尚未连接"},
        {"to itself", [](Request&, crypto::PublicKey& k, Approver& a) { k = a.identity.public_key(); },
         "不能迁移给本机当前身份"},
        {"to its device", [](Request&, crypto::PublicKey& k, Approver&) { k = key_of(0xDE); },
         "不能迁移给本机当前身份"},
        {"dk of 63 digits", [](Request& r, crypto::PublicKey&, Approver&) { r.dk.pop_back(); },
         "迁移请求无效"},
        {"v1 ignores dk",
         [](Request& r, crypto::PublicKey&, Approver&) {
           // With version 1 dk is never validated, so even "x" passes, while version 2 refuses a
           // dk one digit short.
           r.v = 1;
           r.dk = "x";
         },
         nullptr},
        {"xpk of 63 digits", [](Request& r, crypto::PublicKey&, Approver&) { r.xpk.pop_back(); },
         "长度应为 64 个十六进制字符"},
        {"xpk not hex", [](Request& r, crypto::PublicKey&, Approver&) { r.xpk.back() = 'g'; },
         "不是十六进制"},
        {"xpk of low order", [](Request& r, crypto::PublicKey&, Approver&) { r.xpk = std::string(64, '0'); },
         "临时公钥无效"},
    };
    for (const auto& c : cases) {
      // A new approver for every case keeps the counts below starting at zero and the repeated id
      // from being refused as a duplicate.
      Approver approver;
      NewDevice fresh;
      Request request = fresh.request();
      crypto::PublicKey requester = fresh.temp_identity;
      c.change(request, requester, approver);
      auto r = co_await migration_request_check(approver.device, request, requester, RequestRoad::Pushed);
      if (c.error == nullptr) {
        EXPECT_TRUE(r.has_value()) << c.name << ": " << text_of(r);
        // Acceptance has two effects: the request is registered and one offer is sent.
        EXPECT_EQ(approver.registry.size(), 1u) << c.name;
        EXPECT_EQ(approver.sender.sent.size(), 1u) << c.name;
      } else {
        EXPECT_EQ(text_of(r), c.error) << c.name;
        // A refused request must neither occupy an id nor cause a frame, whichever check stopped
        // it.
        EXPECT_EQ(approver.registry.size(), 0u) << c.name;
        EXPECT_TRUE(approver.sender.sent.empty()) << c.name;
      }
    }
    // A member device (no seed file) refuses.
    Approver member(false);
    NewDevice fresh;
    auto r = co_await migration_request_check(member.device, fresh.request(), fresh.temp_identity,
                                              RequestRoad::Pushed);
    // The request itself is valid; the refusal comes only from this device's role.
    EXPECT_EQ(text_of(r), "本机不是管理设备");
  });
}

// Walks the whole version 2 road, from request to offer, code and grant, once for each admin
// choice: not given, false and true. Not given must behave like false.
TEST(PairApproval, OfferAndCertificateGrant) {
  run_async([]() -> asio::awaitable<void> {
    for (const std::optional<bool> admin :
         {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
      Approver approver;
      NewDevice fresh;
      auto description = co_await migration_request_check(approver.device, fresh.request(),
                                                          fresh.temp_identity, RequestRoad::Pushed);
      P2P_REQUIRE(description.has_value());
      // The whole text is compared, so the order of the fields counts too. The tab is gone from
      // the label, certOnly is true for version 2, and no code appears because the request was
      // pushed.
      const std::string expected = R"x({"type":"request","rid":")x" + fresh.rid +
                                   R"x(","device":"新电脑(家)","name":"ann@example.org","me":")x" +
                                   base::hex_encode(approver.identity.public_key()) +
                                   R"x(","certOnly":true})x";
      EXPECT_EQ(base::write_json_value(*description), expected);
      P2P_REQUIRE(approver.sender.sent.size() == 1);
      const Sent offer = approver.sender.sent[0];
      EXPECT_EQ(offer.to, fresh.temp_identity);
      EXPECT_EQ(offer.type_url, "quorvel.v1/pair.offer");
      // Only the start is compared, since the xpk after it is generated anew each time.
      EXPECT_TRUE(offer.json.starts_with(R"({"v":1,"rid":")" + fresh.rid + R"(","xpk":")")) << offer.json;
      // The code is worked out independently from the offer, as the new device would do before
      // showing it to the user.
      const PairKey agreed = fresh.agree(offer, approver.identity.public_key());

      // Tried before the right code on purpose: a mismatch must leave the request pending, or the
      // approval below would find nothing to approve.
      auto wrong = co_await pair_approve(approver.device, fresh.rid, "000 000", admin);
      if (agreed.sas != "000 000") {
        P2P_REQUIRE(!wrong.has_value());
        EXPECT_EQ(wrong.error().message, "核对码不一致");
      }
      // Spaces around the typed code are ignored.
      auto ok = co_await pair_approve(approver.device, fresh.rid, "  " + agreed.sas + " ", admin);
      P2P_REQUIRE(ok.has_value());
      // A successful approval consumes the request, so the same correct code cannot produce a
      // second grant.
      auto again = co_await pair_approve(approver.device, fresh.rid, agreed.sas, admin);
      P2P_REQUIRE(!again.has_value());
      EXPECT_EQ(again.error().message, "迁移请求不存在或已处理");

      // The offer and a single grant; neither the mismatch nor the repeated approval sent
      // anything.
      P2P_REQUIRE(approver.sender.sent.size() == 2);
      const Sent& grant_frame = approver.sender.sent[1];
      EXPECT_EQ(grant_frame.to, fresh.temp_identity);
      EXPECT_EQ(grant_frame.type_url, "quorvel.v1/pair.grant");
      auto grant = decode_pair_grant(base::as_bytes(grant_frame.json));
      P2P_REQUIRE(grant.has_value());
      EXPECT_EQ(grant->rid, fresh.rid);
      // Opened with the key derived on the new device's side, which works only if the approver
      // arrived at the same key.
      auto plain = pair_open(agreed.key, grant->ct);
      P2P_REQUIRE(plain.has_value());
      auto body = decode_grant_body(*plain);
      P2P_REQUIRE(body.has_value());
      auto cert = app::vault::parse_device_cert(body->cert);
      P2P_REQUIRE(cert.has_value());
      // The signature is verified first, then the fields: the account is the approver's identity
      // and the device is the dk from the request.
      EXPECT_TRUE(mesh::verify_device_cert(*cert).has_value());
      const auto identity = approver.identity.public_key();
      const auto device = fresh.device.public_key();
      EXPECT_EQ(cert->account(), std::string(identity.begin(), identity.end()));
      EXPECT_EQ(cert->device(), std::string(device.begin(), device.end()));
      EXPECT_EQ(cert->label(), "新电脑(家)");
      const bool as_admin = admin.value_or(false);
      EXPECT_EQ(cert->role(), as_admin ? "admin" : "member");
      // The seed travels only when admin was explicitly true; a member gets the certificate alone.
      EXPECT_EQ(body->seed.has_value(), as_admin);
      if (as_admin) {
        EXPECT_EQ(*body->seed, base::hex_encode(approver.identity.seed().view()));
      }
      const auto audit = approver.audit();
      P2P_REQUIRE(audit.size() == 1);
      // One line for the grant, naming its kind. The failed attempts around it left no line of
      // their own.
      EXPECT_TRUE(audit[0].ends_with(as_admin ? " pair:grant-admin" : " pair:grant-cert")) << audit[0];
    }
  });
}

// The other device writes its own label: what would turn the dialog's words around it or break
// its line is dropped, as names drop them; the code still guards the pairing.
TEST(PairApproval, TheOtherDevicesLabelLosesDirectionControlsAndLineSeparators) {
  run_async([]() -> asio::awaitable<void> {
    Approver approver;
    NewDevice fresh;
    Request request = fresh.request();
    // U+202E, U+2066, U+2069 and U+200F steer text direction, while U+2028 and U+2029 separate
    // lines. All six are dropped and the visible characters keep their order.
    request.device = "\u202e\u2066新电脑\u2069\u2028(家)\u2029\u200f";
    auto description =
        co_await migration_request_check(approver.device, request, fresh.temp_identity, RequestRoad::Pushed);
    P2P_REQUIRE(description.has_value());
    EXPECT_EQ((*description)["device"], "新电脑(家)");
  });
}

// A version 1 requester cannot take a certificate, so its grant carries the identity seed itself
// and the description says certOnly is false.
TEST(PairApproval, LegacyRequestGetsTheSeed) {
  run_async([]() -> asio::awaitable<void> {
    Approver approver;
    NewDevice fresh;
    auto description = co_await migration_request_check(approver.device, fresh.request(1),
                                                        fresh.temp_identity, RequestRoad::Pushed);
    P2P_REQUIRE(description.has_value());
    EXPECT_EQ((*description)["certOnly"], false);
    // The request still carries a dk, but false keeps it out of the derivation; the codes match
    // only if the approver leaves it out as well.
    const PairKey agreed = fresh.agree(approver.sender.sent[0], approver.identity.public_key(), false);
    // Admin is passed as true, yet the audit line below is the plain "pair:grant", not
    // "pair:grant-admin".
    auto ok = co_await pair_approve(approver.device, fresh.rid, agreed.sas, true);
    P2P_REQUIRE(ok.has_value());
    auto grant = decode_pair_grant(base::as_bytes(approver.sender.sent[1].json));
    auto plain = pair_open(agreed.key, grant->ct);
    P2P_REQUIRE(plain.has_value());
    // The plaintext is the bare seed bytes, with no JSON body around them as in version 2.
    EXPECT_EQ(base::hex_encode(*plain), base::hex_encode(approver.identity.seed().view()));
    EXPECT_TRUE(approver.audit()[0].ends_with(" pair:grant"));
  });
}

TEST(PairApproval, PastedTicket) {
  run_async([]() -> asio::awaitable<void> {
    Approver approver;
    NewDevice fresh;
    // The extra "ab" makes eph 66 hex digits instead of 64. The string is otherwise well formed,
    // so the refusal comes from the key's length.
    Ticket ticket{fresh.request(), base::hex_encode(fresh.temp_identity) + "ab"};
    auto too_long = co_await pair_accept_ticket(approver.device, *build_migration_string(ticket));
    EXPECT_EQ(text_of(too_long), "迁移串格式错误");
    auto not_a_string = co_await pair_accept_ticket(approver.device, "hello");
    EXPECT_EQ(text_of(not_a_string), "不是迁移串");
    // Neither bad string got as far as sending an offer.
    EXPECT_TRUE(approver.sender.sent.empty());

    ticket.eph = base::hex_encode(fresh.temp_identity);
    // The same ticket with eph corrected, now with line breaks around it as a paste may bring.
    auto description =
        co_await pair_accept_ticket(approver.device, "\n" + *build_migration_string(ticket) + "\n");
    P2P_REQUIRE(description.has_value());
    P2P_REQUIRE(approver.sender.sent.size() == 1);
    // On this road the offer's destination comes from the ticket's eph, as no frame with a sender
    // has arrived.
    EXPECT_EQ(approver.sender.sent[0].to, fresh.temp_identity);
    // The pasted road shows this device's code too, for the new device to check.
    const PairKey agreed = fresh.agree(approver.sender.sent[0], approver.identity.public_key());
    EXPECT_EQ((*description)["sas"], agreed.sas);
  });
}

// Each block builds its own approver and brings one request to the pending state. That step always
// sends the offer as sent[0], so a denial can only be sent[1].
TEST(PairApproval, RejectAndDenials) {
  run_async([]() -> asio::awaitable<void> {
    {
      Approver approver;
      NewDevice fresh;
      // Rejecting an unknown id succeeds without effect: no audit line and no frame, as there is
      // nobody to tell.
      EXPECT_TRUE((co_await pair_reject(approver.device, "unknown")).has_value());
      EXPECT_TRUE(approver.audit().empty());
      EXPECT_TRUE(approver.sender.sent.empty());

      P2P_REQUIRE((co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                    RequestRoad::Pushed))
                      .has_value());
      EXPECT_TRUE((co_await pair_reject(approver.device, fresh.rid)).has_value());
      P2P_REQUIRE(approver.sender.sent.size() == 2);
      EXPECT_EQ(approver.sender.sent[1].to, fresh.temp_identity);
      EXPECT_EQ(approver.sender.sent[1].type_url, "quorvel.v1/pair.deny");
      // The exact text shows that a plain rejection carries no reason field.
      EXPECT_EQ(approver.sender.sent[1].json, R"({"v":1,"rid":")" + fresh.rid + R"("})");
      EXPECT_EQ(approver.audit().size(), 1u);
      EXPECT_TRUE(approver.audit()[0].ends_with(" pair:reject"));
    }
    {
      // Disconnected: the request is still removed and the line written.
      Approver approver;
      NewDevice fresh;
      P2P_REQUIRE((co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                    RequestRoad::Pushed))
                      .has_value());
      // Dropped after the offer went out, so the count of one below is that offer and no denial
      // was added.
      approver.device.connection.reset();
      EXPECT_TRUE((co_await pair_reject(approver.device, fresh.rid)).has_value());
      EXPECT_EQ(approver.registry.size(), 0u);
      EXPECT_EQ(approver.sender.sent.size(), 1u);
      EXPECT_EQ(approver.audit().size(), 1u);
    }
    {
      // Approval that cannot be completed consumes the request and tells the new device.
      Approver approver;
      NewDevice fresh;
      P2P_REQUIRE((co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                    RequestRoad::Pushed))
                      .has_value());
      const PairKey agreed = fresh.agree(approver.sender.sent[0], approver.identity.public_key());
      // Locks the device after the code was derived. The code is right, so the refusal comes from
      // the cleared slot alone.
      approver.slot.clear();
      auto locked = co_await pair_approve(approver.device, fresh.rid, agreed.sas, false);
      P2P_REQUIRE(!locked.has_value());
      EXPECT_EQ(locked.error().message, "未解锁，请先输入主口令");
      // The new device gets a denial in place of the grant, so it does not go on waiting for an
      // approval that failed.
      P2P_REQUIRE(approver.sender.sent.size() == 2);
      EXPECT_EQ(approver.sender.sent[1].type_url, "quorvel.v1/pair.deny");
      EXPECT_EQ(approver.registry.size(), 0u);
      // Nothing was granted and the user did not reject, so no line is written.
      EXPECT_TRUE(approver.audit().empty());
    }
    {
      Approver approver;
      NewDevice fresh;
      P2P_REQUIRE((co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                    RequestRoad::Pushed))
                      .has_value());
      const PairKey agreed = fresh.agree(approver.sender.sent[0], approver.identity.public_key());
      // Moves the test clock 301 s past the request's timestamp, one second beyond the 300 s that
      // a request may be old.
      g_now = kNow + 301000;
      auto late = co_await pair_approve(approver.device, fresh.rid, agreed.sas, false);
      EXPECT_EQ(late.error().message, "迁移请求已过期");
      P2P_REQUIRE(approver.sender.sent.size() == 2);
      EXPECT_EQ(approver.sender.sent[1].type_url, "quorvel.v1/pair.deny");
      // The late attempt already removed the request, so the second answer is "gone" and no longer
      // "expired".
      auto again = co_await pair_approve(approver.device, fresh.rid, agreed.sas, false);
      EXPECT_EQ(again.error().message, "迁移请求不存在或已处理");
    }
    {
      // Approving while disconnected answers "尚未连接" and consumes the request.
      Approver approver;
      NewDevice fresh;
      P2P_REQUIRE((co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                    RequestRoad::Pushed))
                      .has_value());
      // The code has to be derived while the offer is at hand; with it correct, the missing
      // connection is the only cause of failure.
      const PairKey agreed = fresh.agree(approver.sender.sent[0], approver.identity.public_key());
      approver.device.connection.reset();
      auto offline = co_await pair_approve(approver.device, fresh.rid, agreed.sas, false);
      EXPECT_EQ(offline.error().message, "尚未连接");
      EXPECT_EQ(approver.registry.size(), 0u);
    }
  });
}

// Drives the entry point for frames that arrive unasked. It takes the raw payload bytes and either
// returns the description to show or fails, and which failures are answered with a denial is what
// the blocks tell apart.
TEST(PairApproval, PushedRequests) {
  run_async([]() -> asio::awaitable<void> {
    {
      Approver approver;
      NewDevice fresh;
      auto emitted = co_await handle_pushed_request(
          approver.device, base::to_bytes(encode_request(fresh.request())), fresh.temp_identity);
      P2P_REQUIRE(emitted.has_value());
      EXPECT_EQ((*emitted)["type"], "request");
      // A pushed request leaves the code out, unlike the pasted road: the user has to read it from
      // the new device and type it here.
      EXPECT_FALSE(emitted->contains("sas"));
      // Bytes that do not parse yield no request id to deny, so nothing is sent and the count
      // stays at the one offer.
      auto garbage =
          co_await handle_pushed_request(approver.device, base::to_bytes("{"), fresh.temp_identity);
      EXPECT_FALSE(garbage.has_value());
      EXPECT_EQ(approver.sender.sent.size(), 1u);
    }
    {
      // A request that no device could accept is answered with a Deny...
      Approver approver;
      NewDevice fresh;
      Request old = fresh.request();
      // 400 s old, well past the 300 s limit, which every approving device would refuse alike.
      old.ts = kNow - 400000;
      auto emitted = co_await handle_pushed_request(approver.device, base::to_bytes(encode_request(old)),
                                                    fresh.temp_identity);
      EXPECT_FALSE(emitted.has_value());
      P2P_REQUIRE(approver.sender.sent.size() == 1);
      EXPECT_EQ(approver.sender.sent[0].type_url, "quorvel.v1/pair.deny");
      EXPECT_EQ(approver.sender.sent[0].to, fresh.temp_identity);
    }
    {
      // ...but a member device stays silent: an admin device of the account may still accept it.
      Approver member(false);
      NewDevice fresh;
      auto emitted = co_await handle_pushed_request(
          member.device, base::to_bytes(encode_request(fresh.request())), fresh.temp_identity);
      EXPECT_FALSE(emitted.has_value());
      EXPECT_TRUE(member.sender.sent.empty());
    }
    {
      // An offer that cannot be sent: the call's text, and the id stays taken.
      Approver approver;
      NewDevice fresh;
      // The request passes all checks and only the sending of the offer fails.
      approver.sender.fail = true;
      auto r = co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                RequestRoad::Pushed);
      EXPECT_EQ(text_of(r), "connection lost");
      approver.sender.fail = false;
      // The sender works again, but the id was registered before the failed send and is not
      // released, so a retry with the same rid is a duplicate. A new attempt needs a new rid.
      auto again = co_await migration_request_check(approver.device, fresh.request(), fresh.temp_identity,
                                                    RequestRoad::Pushed);
      EXPECT_EQ(text_of(again), "重复的迁移请求");
    }
  });
}

}  // namespace pair_approval_test
