// The new device's side against the approving device's code: requests, offers, the code, grants
// of each kind, denials, failures, and the migration-string road where only the offer whose code
// the user confirms is taken.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/pairing/migration_string.hpp"
#include "app/pairing/outgoing_request.hpp"
#include "app/pairing/pair_key.hpp"
#include "app/pairing/pairing_flow.hpp"
#include "app/pairing/pairing_rig.hpp"
#include "app/vault/device_file.hpp"
#include "base/encoding.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh_client/gram_framing.hpp"
#include "p2p/loopback_harness.hpp"

namespace pairing_flow_test {

using namespace pairing_rig;
using p2p_test::run_async;

// The installation that asks to join: an unlocked vault, no identity yet.
struct Joiner {
  test_support::TempDir dir;
  app::vault::VaultKeySlot slot;
  OutgoingPairingSlot outgoing;
  // ctx reaches the slots by reference: a later slot.clear() or outgoing.clear() on the Joiner is
  // seen by the code under test. Members initialise in declaration order, so ctx has to stay below
  // dir, slot and outgoing.
  FlowContext ctx{outgoing, slot, dir.path()};
  crypto::PublicKey temporary = crypto::Ed25519KeyPair::generate().public_key();
  OutgoingStart start;

  // An account key selects the push road, where the expected account is known beforehand.
  // std::nullopt selects the pasted road, where result_json carries a ticket instead. The label
  // has outer spaces and a tab on purpose, and RequestAndTicketShapes checks what remains of it.
  explicit Joiner(std::optional<crypto::PublicKey> account_key) {
    slot.store(crypto::SecretKey::random());
    auto prepared = prepare_outgoing_pairing(AccountAddress{"ann", "example.org"}, " 笔记本\t电脑 ",
                                             temporary, account_key, nullptr, kNow);
    EXPECT_TRUE(prepared);
    start = std::move(*prepared);
    // start keeps its own copy of the pairing, because tests compare start.pairing.device_key
    // after the slot has been emptied.
    outgoing.replace(start.pairing);
  }
  const std::string& rid() const { return start.request.rid; }
  // Feeds one captured frame straight into the handler, without a queue or the waiting task. The
  // sender is a separate argument, so a test can deliver the same bytes under another identity.
  FlowStep receive(const crypto::PublicKey& from, const Sent& sent) {
    return handle_pairing_frame(ctx, rid(), PairFrame{from, sent.type_url, base::to_bytes(sent.json)});
  }
  bool pending() { return outgoing.lock().find(rid()) != nullptr; }
  // Needs a pending pairing that has already taken an offer; before that there is no key to
  // dereference. The reference points into the slot, so copy the key before the next frame, which
  // may end the pairing.
  const crypto::SecretKey& key() { return *outgoing.lock().find(rid())->key; }
  // The account's user id is the hex of its identity public key, the same string the vault
  // functions and the "user" field of the done event use.
  std::string user_of(const Approver& a) const { return base::hex_encode(a.identity.public_key()); }
};

// A step without an event becomes a JSON null. Indexing that null by name yields another null
// instead of throwing, so a missing event shows up as a failed comparison.
nlohmann::ordered_json event_of(const FlowStep& step) {
  return step.event ? nlohmann::ordered_json::parse(*step.event) : nlohmann::ordered_json();
}

class RecordingSink : public PairEventSink {
 public:
  std::vector<std::string> events;
  void emit_pair_event(const std::string& event_json) override { events.push_back(event_json); }
};

TEST(PairingFlow, RequestAndTicketShapes) {
  Joiner push(key_of(0xA1));
  const Request& r = push.start.request;
  EXPECT_EQ(r.v, 2u);
  EXPECT_EQ(r.rid.size(), 32u);
  // The input was " 笔记本\t电脑 ": the outer spaces are trimmed and the tab is removed with nothing
  // put in its place.
  EXPECT_EQ(r.device, "笔记本电脑");
  EXPECT_EQ(r.name, "ann@example.org");
  EXPECT_EQ(r.ts, kNow);
  // With the account key known, the result holds the rid and nothing else; there is no ticket to
  // paste.
  EXPECT_EQ(push.start.result_json, R"({"rid":")" + r.rid + R"("})");
  EXPECT_EQ(push.start.request_json, encode_request(r));

  Joiner pasted(std::nullopt);
  auto result = nlohmann::ordered_json::parse(pasted.start.result_json);
  auto ticket = parse_migration_string(result["ticket"].get<std::string>());
  ASSERT_TRUE(ticket);
  // The migration string must carry the whole request and the temporary key. On the push road that
  // key reaches the approver as a separate argument, but here the string is all it gets.
  EXPECT_EQ(ticket->request, pasted.start.request);
  EXPECT_EQ(ticket->eph, base::hex_encode(pasted.temporary));
  // The request id is made afresh for each start, so two pairings of the same account do not share
  // one.
  EXPECT_NE(pasted.rid(), push.rid());

  // A label of 100 characters is cut to 64 rather than refused.
  auto long_label = prepare_outgoing_pairing(AccountAddress{"a", "b"}, std::string(100, 'x'), key_of(1),
                                             std::nullopt, nullptr, 0);
  EXPECT_EQ(long_label->request.device, std::string(64, 'x'));

  // 64 hex digits decode to 32 bytes of 0xAA. Upper case is accepted, as are the space before and
  // the newline after.
  EXPECT_EQ(*parse_login_identity(" " + std::string(64, 'A') + "\n"), key_of(0xAA));
  EXPECT_EQ(parse_login_identity("abc").error().message, "Home Node 返回的公钥无效");
}

TEST(PairingFlow, PushRoadEndToEnd) {
  run_async([]() -> asio::awaitable<void> {
    // Each pass builds a new approver and joiner, so sent[0] is the offer, sent[1] the grant, and
    // the audit log starts empty.
    for (const bool admin : {false, true}) {
      Approver approver;
      Joiner joiner(approver.identity.public_key());
      auto shown = co_await handle_pushed_request(approver.device, base::to_bytes(joiner.start.request_json),
                                                  joiner.temporary);
      // gtest's ASSERT_ macros contain a plain return, which a coroutine may not have, so
      // conditions that later lines depend on use P2P_REQUIRE here.
      P2P_REQUIRE(shown.has_value());
      P2P_REQUIRE(approver.sender.sent.size() == 1);

      const auto sas_step = joiner.receive(approver.identity.public_key(), approver.sender.sent[0]);
      EXPECT_EQ(sas_step.next, FlowNext::Wait);
      const auto sas_event = event_of(sas_step);
      EXPECT_EQ(sas_event["type"], "sas");
      EXPECT_EQ(sas_event["rid"], joiner.rid());
      // The code is taken from the joiner's own event, not from what the approver showed, so the
      // approval below runs on the value the joiner worked out.
      const std::string sas = sas_event["sas"];

      P2P_REQUIRE((co_await pair_approve(approver.device, joiner.rid(), sas, admin)).has_value());
      const auto done = joiner.receive(approver.identity.public_key(), approver.sender.sent[1]);
      EXPECT_EQ(done.next, FlowNext::End);
      const std::string user = joiner.user_of(approver);
      // Comparing the whole string also pins the field order and that admin is a bare boolean,
      // which a parsed comparison would not notice.
      EXPECT_EQ(*done.event, R"({"type":"done","rid":")" + joiner.rid() + R"(","user":")" + user +
                                 R"(","name":"ann@example.org","admin":)" + (admin ? "true" : "false") + "}");
      EXPECT_FALSE(joiner.pending());
      EXPECT_TRUE(app::vault::identity_present(joiner.dir.path(), user));
      // The account's private seed is stored for an admin device; a member gets an identity on
      // disk without it.
      EXPECT_EQ(app::vault::has_identity_seed(joiner.dir.path(), user), admin);
      auto vault_key = *app::vault::unlocked_vault_key(joiner.slot);
      auto record = app::vault::ensure_device_key(joiner.dir.path(), vault_key, user, std::nullopt);
      // Two layers are checked: the call must succeed, and it must have found a record.
      P2P_REQUIRE(record.has_value() && record->has_value());
      // The stored seed must belong to the device key created when the pairing began, since that
      // is the key the certificate was issued for.
      EXPECT_EQ(crypto::Ed25519KeyPair::from_seed((*record)->seed).public_key(),
                joiner.start.pairing.device_key);
      EXPECT_EQ((*record)->cert.role(), admin ? "admin" : "member");
      if (admin) {
        auto seed = app::vault::load_identity_seed(joiner.dir.path(), vault_key, user);
        P2P_REQUIRE(seed.has_value());
        EXPECT_EQ(base::hex_encode(seed->view()), base::hex_encode(approver.identity.seed().view()));
      }
      const auto audit = app::vault::read_audit_log(joiner.dir.path(), 10);
      P2P_REQUIRE(audit.size() == 1);
      EXPECT_TRUE(audit[0].ends_with(" pair:received"));
    }
  });
}

TEST(PairingFlow, PushRoadIgnoresStrangersAndHonoursDeny) {
  run_async([]() -> asio::awaitable<void> {
    Approver approver;
    Approver stranger;
    Joiner joiner(approver.identity.public_key());
    // The stranger answers the real request, so its offer is well formed and has the right rid.
    // The sender is the one thing that differs from a good offer.
    P2P_REQUIRE((co_await handle_pushed_request(stranger.device, base::to_bytes(joiner.start.request_json),
                                                joiner.temporary))
                    .has_value());
    const auto ignored = joiner.receive(stranger.identity.public_key(), stranger.sender.sent[0]);
    EXPECT_EQ(ignored.next, FlowNext::Wait);
    EXPECT_FALSE(ignored.event.has_value());
    EXPECT_TRUE(joiner.pending());

    P2P_REQUIRE((co_await pair_reject(stranger.device, joiner.rid())).has_value());
    EXPECT_FALSE(joiner.receive(stranger.identity.public_key(), stranger.sender.sent[1]).event.has_value());
    EXPECT_TRUE(joiner.pending());
    // The same deny from the account's identity ends the pairing.
    const auto denied = joiner.receive(approver.identity.public_key(), stranger.sender.sent[1]);
    EXPECT_EQ(*denied.event, R"({"type":"denied","rid":")" + joiner.rid() + R"("})");
    EXPECT_FALSE(joiner.pending());
    // Once the pairing is gone, frames end the task silently.
    const auto after = joiner.receive(approver.identity.public_key(), stranger.sender.sent[1]);
    EXPECT_EQ(after.next, FlowNext::End);
    EXPECT_FALSE(after.event.has_value());

    // A grant before any offer fails on the push road.
    Joiner early(approver.identity.public_key());
    // This joiner has had no offer and so has no key. The 60-byte box is longer than the 23 bytes
    // that trigger the length error in GrantChecks, and the error expected below names the missing
    // offer, not the box.
    const std::string grant = encode_pair_grant(PairGrant{1, early.rid(), base::Bytes(60, 1)});
    const auto failed =
        early.receive(approver.identity.public_key(), Sent{{}, "quorvel.v1/pair.grant", grant});
    EXPECT_EQ(event_of(failed)["error"], "尚未完成核对");
    EXPECT_FALSE(early.pending());
  });
}

TEST(PairingFlow, PastedRoadTakesOnlyTheConfirmedOffer) {
  run_async([]() -> asio::awaitable<void> {
    Approver approver;
    Approver eavesdropper;  // saw the migration string too, and is quicker
    // Without an account key the joiner cannot tell which sender is the right one, so it keeps an
    // offer from each and leaves the choice to the typed code.
    Joiner joiner(std::nullopt);
    const std::string ticket = nlohmann::ordered_json::parse(joiner.start.result_json)["ticket"];
    auto theirs = co_await pair_accept_ticket(eavesdropper.device, ticket);
    auto mine = co_await pair_accept_ticket(approver.device, ticket);
    P2P_REQUIRE(theirs.has_value() && mine.has_value());
    const std::string my_code = (*mine)["sas"];

    // The eavesdropper's offer is delivered first to show that arriving early wins nothing. Both
    // raise "offer", not the "sas" event of the push road.
    for (auto* a : {&eavesdropper, &approver}) {
      const auto step = joiner.receive(a->identity.public_key(), a->sender.sent[0]);
      EXPECT_EQ(event_of(step)["type"], "offer");
    }
    // The eavesdropper approves its own request at once: its grant is held, not opened.
    const std::string their_code = (*theirs)["sas"];
    P2P_REQUIRE((co_await pair_approve(eavesdropper.device, joiner.rid(), their_code, true)).has_value());
    EXPECT_FALSE(
        joiner.receive(eavesdropper.identity.public_key(), eavesdropper.sender.sent[1]).event.has_value());
    EXPECT_FALSE(app::vault::identity_present(joiner.dir.path(), joiner.user_of(eavesdropper)));

    // A wrong code drops the offer whose grant was held; the other offer stays.
    RecordingSink sink;
    // The wrong guess must differ from my_code: it is "111 111" unless that happens to be the real
    // code, and then "222 222".
    auto wrong =
        confirm_pairing_code(joiner.ctx, joiner.rid(), my_code == "111 111" ? "222 222" : "111 111", sink);
    EXPECT_EQ(wrong.error().message, "核对码不一致");
    // their_code matched the eavesdropper's offer until the wrong attempt above. Its refusal now
    // shows that the offer went together with its held grant.
    EXPECT_EQ(confirm_pairing_code(joiner.ctx, joiner.rid(), their_code, sink).error().message,
              "核对码不一致");
    // The failed attempts reach the caller as errors but emit no event, because the approver's
    // offer is still waiting and the pairing goes on.
    EXPECT_TRUE(sink.events.empty());
    P2P_REQUIRE(confirm_pairing_code(joiner.ctx, joiner.rid(), my_code, sink).has_value());
    // The right code came before the approver's grant, so there is nothing to store yet; "done"
    // follows when the grant arrives.
    EXPECT_TRUE(sink.events.empty());
    // A code can be confirmed once. The repeat is refused, yet it does not disturb the confirmed
    // offer, as the grant below still succeeds.
    EXPECT_EQ(confirm_pairing_code(joiner.ctx, joiner.rid(), my_code, sink).error().message, "核对码不一致");
    // Still nothing from the eavesdropper.
    EXPECT_FALSE(
        joiner.receive(eavesdropper.identity.public_key(), eavesdropper.sender.sent[1]).event.has_value());

    P2P_REQUIRE((co_await pair_approve(approver.device, joiner.rid(), my_code, false)).has_value());
    const auto done = event_of(joiner.receive(approver.identity.public_key(), approver.sender.sent[1]));
    EXPECT_EQ(done["type"], "done");
    EXPECT_EQ(done["user"], joiner.user_of(approver));
    EXPECT_FALSE(app::vault::identity_present(joiner.dir.path(), joiner.user_of(eavesdropper)));
  });
}

// The only device that answered the string allowed the pairing before its code was typed here:
// the right code stores its grant; a wrong one wipes it and, with nothing left to wait for,
// ends the pairing.
TEST(PairingFlow, PastedRoadGrantBeforeTheCode) {
  run_async([]() -> asio::awaitable<void> {
    for (const bool right : {true, false}) {
      Approver approver;
      Joiner joiner(std::nullopt);
      const std::string ticket = nlohmann::ordered_json::parse(joiner.start.result_json)["ticket"];
      auto shown = co_await pair_accept_ticket(approver.device, ticket);
      P2P_REQUIRE(shown.has_value());
      const std::string code = (*shown)["sas"];
      // The step is not inspected, but the call is needed: the offer must be in place before the
      // grant for the grant to be held.
      joiner.receive(approver.identity.public_key(), approver.sender.sent[0]);
      P2P_REQUIRE((co_await pair_approve(approver.device, joiner.rid(), code, false)).has_value());
      const auto held = joiner.receive(approver.identity.public_key(), approver.sender.sent[1]);
      EXPECT_EQ(held.next, FlowNext::Wait);
      EXPECT_FALSE(held.event.has_value());
      EXPECT_FALSE(app::vault::identity_present(joiner.dir.path(), joiner.user_of(approver)));

      RecordingSink sink;
      // No frame is being handled at this point, so the outcome goes to the sink rather than into
      // a FlowStep.
      auto confirmed = confirm_pairing_code(joiner.ctx, joiner.rid(), right ? code : "000 000", sink);
      // Success is mapped to an empty string so that one line serves both passes. A wrong code is
      // reported twice, as the returned error and as a "failed" event.
      EXPECT_EQ(confirmed ? "" : confirmed.error().message, right ? "" : "核对码不一致");
      P2P_REQUIRE(sink.events.size() == 1);
      const auto event = nlohmann::ordered_json::parse(sink.events[0]);
      EXPECT_EQ(event["type"], right ? "done" : "failed");
      EXPECT_EQ(event.value("error", ""), right ? "" : "核对码不一致");
      EXPECT_FALSE(joiner.pending());
      EXPECT_EQ(app::vault::identity_present(joiner.dir.path(), joiner.user_of(approver)), right);
    }
  });
}

// A keyed push-road pairing and a grant built by hand, to reach each check of the grant.
TEST(PairingFlow, GrantChecks) {
  run_async([]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      const char* error;
    };
    // The name selects the change made in the loop, so it must match a comparison there exactly. A
    // misspelt name would leave a valid grant, and the case would then fail its expectations.
    const std::vector<Case> cases = {
        {"short box", "密文过短"},
        {"wrong key", "解密失败"},
        {"locked vault", "未解锁，请先输入主口令"},
        {"not json", "授权内容格式错误"},
        {"bad cert", "设备证书格式错误"},
        {"bad signature", "设备证书签名无效"},
        {"other device", "设备证书与本次迁移不符"},
        {"admin without seed", "管理设备授权缺少账号私钥"},
        {"seed not hex", "收到的私钥格式异常"},
        {"foreign seed", "收到的私钥与对方身份不符"},
    };
    for (const auto& c : cases) {
      Approver approver;
      Joiner joiner(approver.identity.public_key());
      P2P_REQUIRE((co_await handle_pushed_request(approver.device, base::to_bytes(joiner.start.request_json),
                                                  joiner.temporary))
                      .has_value());
      joiner.receive(approver.identity.public_key(), approver.sender.sent[0]);
      // The approver never approves here. The test borrows the key the joiner got from the offer
      // and seals its own grants with it.
      const crypto::SecretKey key = joiner.key();
      const std::string name = c.name;
      const auto& identity_seed = approver.identity.seed();
      const auto device = joiner.start.pairing.device_key;
      // The starting point is a valid member grant without a seed; each case below spoils one
      // thing, so the expected error has a single cause.
      auto cert = app::vault::issue_device_cert(identity_seed, device, "x", false);
      GrantBody body{app::vault::device_cert_base64(cert), std::nullopt};
      if (name == "bad cert") body.cert = "!!";
      if (name == "bad signature") {
        // The label changes after signing, so the certificate still parses but its signature no
        // longer fits.
        cert.set_label("changed");
        body.cert = app::vault::device_cert_base64(cert);
      }
      if (name == "other device") {
        // Properly signed by the account, but for another device's key.
        body.cert = app::vault::device_cert_base64(
            app::vault::issue_device_cert(identity_seed, key_of(5), "x", false));
      }
      if (name == "admin without seed") {
        body.cert =
            app::vault::device_cert_base64(app::vault::issue_device_cert(identity_seed, device, "x", true));
      }
      // The certificate is still a member's, so these two cases also show that a seed is checked
      // whenever one is present, not just for admins.
      if (name == "seed not hex") body.seed = "zz";
      // Well-formed hex, but the public key it yields is not the identity that sent the grant.
      if (name == "foreign seed") body.seed = base::hex_encode(crypto::SecretKey::random().view());
      std::string plain = name == "not json" ? std::string("not json") : encode_grant_body(body);
      base::Bytes box =
          *pair_seal(name == "wrong key" ? crypto::SecretKey::random() : key, base::as_bytes(plain));
      // Cutting after sealing leaves 23 bytes, and the length error is expected rather than the
      // decryption error.
      if (name == "short box") box.resize(23);
      // The vault is locked after the offer was taken, so the joiner has its key and fails for
      // want of the vault key alone.
      if (name == "locked vault") joiner.slot.clear();
      const std::string grant = encode_pair_grant(PairGrant{1, joiner.rid(), box});
      const auto step =
          joiner.receive(approver.identity.public_key(), Sent{{}, "quorvel.v1/pair.grant", grant});
      // Whatever the cause, a bad grant from the expected account has one outcome: the task ends,
      // "failed" is reported, the slot is emptied and no identity is written.
      EXPECT_EQ(step.next, FlowNext::End) << c.name;
      EXPECT_EQ(event_of(step)["type"], "failed") << c.name;
      EXPECT_EQ(event_of(step)["error"], c.error) << c.name;
      EXPECT_FALSE(joiner.pending()) << c.name;
      EXPECT_FALSE(app::vault::identity_present(joiner.dir.path(), joiner.user_of(approver))) << c.name;
    }
  });
}

// Wraps a captured frame the way the waiting task reads it from its inbox; Joiner::receive skips
// this layer.
mesh::Gram gram_from(const crypto::PublicKey& sender, const Sent& sent) {
  mesh::Any payload;
  payload.set_type_url(sent.type_url);
  payload.set_value(sent.json);
  return mesh_client::gram_new(mesh::GramKind::DirectMessage, sender, sent.to, std::move(payload));
}

TEST(PairingFlow, WaitingTask) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      // Frames that arrived before the task started are handled in order; the grant ends it.
      Approver approver;
      Joiner joiner(approver.identity.public_key());
      P2P_REQUIRE((co_await handle_pushed_request(approver.device, base::to_bytes(joiner.start.request_json),
                                                  joiner.temporary))
                      .has_value());
      // The offer is handled outside the task to learn the code, so the joiner is already keyed
      // when the queue is read.
      const std::string code =
          event_of(joiner.receive(approver.identity.public_key(), approver.sender.sent[0]))["sas"];
      P2P_REQUIRE((co_await pair_approve(approver.device, joiner.rid(), code, false)).has_value());
      auto [to_flow, inbox] = mesh_client::make_queue<mesh::Gram>(executor);
      // A gram with a sender but no payload must be skipped without ending the task.
      mesh::Gram no_payload;
      no_payload.set_sender(std::string(32, 'x'));
      to_flow.push(no_payload);
      // The repeated offer must neither raise an event nor spoil the key, since the grant after it
      // still has to open and the sink ends with one event.
      to_flow.push(gram_from(approver.identity.public_key(), approver.sender.sent[0]));  // a second offer
      to_flow.push(gram_from(approver.identity.public_key(), approver.sender.sent[1]));
      RecordingSink sink;
      // The task is given a second reference to this pointer. A count of 1 afterwards means that
      // just the test's own is left.
      auto held = std::make_shared<int>(0);
      co_await pairing_flow(joiner.ctx, joiner.rid(), std::move(inbox), held, sink);
      P2P_REQUIRE(sink.events.size() == 1);
      EXPECT_EQ(nlohmann::ordered_json::parse(sink.events[0])["type"], "done");
      EXPECT_EQ(held.use_count(), 1) << "the task let go of the connection";
    }
    {
      // No answer before the deadline: "expired" once, and the slot is emptied.
      Joiner joiner(key_of(0xA1));
      // to_flow is not used but must stay in scope: while it lives the inbox stays open, and the
      // deadline is what ends the task.
      auto [to_flow, inbox] = mesh_client::make_queue<mesh::Gram>(executor);
      RecordingSink sink;
      co_await pairing_flow(joiner.ctx, joiner.rid(), std::move(inbox), nullptr, sink,
                            std::chrono::milliseconds(20));
      EXPECT_EQ(sink.events,
                std::vector<std::string>{R"({"type":"expired","rid":")" + joiner.rid() + R"("})"});
      EXPECT_FALSE(joiner.pending());
    }
    {
      // Cancelled first: the deadline passes without an event.
      Joiner joiner(key_of(0xA1));
      auto [to_flow, inbox] = mesh_client::make_queue<mesh::Gram>(executor);
      // At the deadline the rid is no longer in the slot, so there is no pairing to report as
      // expired.
      joiner.outgoing.clear();
      RecordingSink sink;
      co_await pairing_flow(joiner.ctx, joiner.rid(), std::move(inbox), nullptr, sink,
                            std::chrono::milliseconds(20));
      EXPECT_TRUE(sink.events.empty());
    }
    {
      // The inbox closes: the task ends without touching the slot.
      Joiner joiner(key_of(0xA1));
      auto [to_flow, inbox] = mesh_client::make_queue<mesh::Gram>(executor);
      // Closed before the task starts and with no short deadline given, so the closed inbox is
      // what makes it return.
      to_flow.release();
      RecordingSink sink;
      co_await pairing_flow(joiner.ctx, joiner.rid(), std::move(inbox), nullptr, sink);
      EXPECT_TRUE(sink.events.empty());
      // Unlike expiry, a closed inbox leaves the pairing in place.
      EXPECT_TRUE(joiner.pending());
    }
  });
}

}  // namespace pairing_flow_test
