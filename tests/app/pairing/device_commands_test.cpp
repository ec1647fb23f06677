// The device commands: record shapes without the network, and list, rename, revoke and freeze
// against the fake home node's scripted replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/pairing/device_args.hpp"
#include "app/pairing/device_commands.hpp"
#include "app/pairing/mesh_pair_transport.hpp"
#include "app/vault/audit_log.hpp"
#include "app/vault/device_file.hpp"
#include "app/vault/identity_store.hpp"
#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "crypto/ed25519.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh_client/mesh_rig.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace device_commands_test {

using namespace app::pairing;
using namespace mesh_client_test;
using fakes::FakeReply;

// Fills the whole key with one byte, so a test can name a key by a number and know its hex: 0xAB
// gives "ab" repeated 32 times. It is not a generated key pair, so nothing can be signed for it;
// tests that check a signature take a real pair instead.
crypto::PublicKey key_of(std::uint8_t n) {
  crypto::PublicKey k;
  k.fill(n);
  return k;
}

// Gives the key's bytes in the form the protobuf bytes fields take. The iterator pair keeps the
// full length even if a byte is zero.
std::string raw(const crypto::PublicKey& k) { return std::string(k.begin(), k.end()); }

// The two labels are separate arguments so that a test can decide which of them the JSON shows.
// The online flag and the revocation stay unset, and the two times differ so that issuedAt and
// lastSeen cannot be mistaken for each other.
mesh::DeviceInfo info_with_cert(const crypto::PublicKey& device, std::string cert_label,
                                std::string node_label) {
  mesh::DeviceInfo info;
  auto* cert = info.mutable_cert();
  cert->set_device(raw(device));
  cert->set_label(std::move(cert_label));
  cert->set_role("member");
  cert->set_issued_at(1700000000123);
  info.set_label(std::move(node_label));
  info.set_last_seen(1700000999000);
  return info;
}

TEST(DeviceRecords, DeviceInfoJson) {
  const crypto::PublicKey mine = key_of(0xAB);
  mesh::DeviceInfo bare;
  bare.set_label("node");
  // Without a certificate the fields taken from it fall back to empty or zero and "revoked" is
  // null, while the node's own label still shows. Comparing the written text also fixes the order
  // of the fields.
  EXPECT_EQ(
      base::write_json_value(device_info_json(bare, mine)),
      R"({"device":"","label":"node","role":"","issuedAt":0,"lastSeen":0,"online":false,"revoked":null,"current":false})");

  // An empty node label lets the certificate's label through, and the certificate's device key
  // equals this device's, which makes the record current.
  auto info = info_with_cert(mine, "cert label", "");
  info.set_online(true);
  const base::Json j = device_info_json(info, mine);
  EXPECT_EQ(j["device"], base::hex_encode(mine));
  EXPECT_EQ(j["label"], "cert label");
  EXPECT_EQ(j["issuedAt"], 1700000000123);
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["current"], true);

  // With both labels set the node's one wins, so a rename at the node shows although the
  // certificate keeps its old label.
  auto named = info_with_cert(key_of(1), "cert label", "node label");
  auto* revoked = named.mutable_revoked();
  revoked->set_revoked_at(1700000500000);
  const base::Json by_identity = device_info_json(named, mine);
  EXPECT_EQ(by_identity["label"], "node label");
  EXPECT_EQ(by_identity["current"], false);
  EXPECT_EQ(base::write_json_value(by_identity["revoked"]),
            R"({"at":1700000500000,"reason":"","byNode":false})");
  // The pointer still refers to the revocation inside the same record, so these changes show in
  // the next conversion. Any by_node key turns byNode into true; the key itself does not appear in
  // the JSON.
  revoked->set_reason("frozen");
  revoked->set_by_node(raw(key_of(9)));
  EXPECT_EQ(base::write_json_value(device_info_json(named, mine)["revoked"]),
            R"({"at":1700000500000,"reason":"frozen","byNode":true})");

  // A device key of the wrong length is never this device.
  auto short_key = info_with_cert(mine, "", "");
  // The 31 bytes left all match the start of this device's key, so a comparison by prefix would
  // wrongly call the device current.
  short_key.mutable_cert()->set_device(raw(mine).substr(0, 31));
  EXPECT_EQ(device_info_json(short_key, mine)["current"], false);
}

TEST(DeviceRecords, DeviceSelf) {
  test_support::TempDir dir;
  // The first key is the account and the second the device. When they are equal the installation
  // is not multi-device, and with no seed file in the directory it is not admin either.
  const ConnectionKeys direct{key_of(0xC1), key_of(0xC1)};
  const base::Json same = device_self(direct, dir.path());
  EXPECT_EQ(same["account"], same["device"]);
  EXPECT_EQ(same["account"], base::hex_encode(key_of(0xC1)));
  EXPECT_EQ(same["multiDevice"], false);
  EXPECT_EQ(same["admin"], false);

  // Only the seed file's existence counts; the vault is not opened.
  const ConnectionKeys multi{key_of(0xC1), key_of(0xD2)};
  std::filesystem::create_directories(dir.path() / "identities");
  // The temporary stream is closed at the end of the statement, so the file exists before
  // device_self looks for it. Its name is the hex of the account key, not of the device key.
  std::ofstream(dir.path() / "identities" / (base::hex_encode(key_of(0xC1)) + ".enc")) << "sealed";
  const base::Json admin = device_self(multi, dir.path());
  EXPECT_EQ(base::write_json_value(admin), R"({"account":")" + base::hex_encode(key_of(0xC1)) +
                                               R"(","device":")" + base::hex_encode(key_of(0xD2)) +
                                               R"(","multiDevice":true,"admin":true})");
  // Without a data directory there is nowhere to look for a seed, so the answer is not admin even
  // for the keys that were admin just above.
  EXPECT_EQ(device_self(multi, std::nullopt)["admin"], false);
}

TEST(DeviceArgs, Accounts) {
  struct AccountCase {
    const char* local;
    const char* domain;
    bool ok;
  };
  // Outer spaces are trimmed and letters lower-cased, but a space inside is refused. The
  // underscore is allowed in the local part and not in the domain, as the first and fifth rows
  // show.
  const std::vector<AccountCase> accounts = {
      {" Ann.B_c-1 ", " Example.ORG ", true}, {"", "example.org", false},     {"ann", "", false},
      {"an n", "example.org", false},         {"ann", "exa_mple.org", false}, {"ann@x", "example.org", false},
  };
  for (const auto& c : accounts)
    EXPECT_EQ(validate_account_address(c.local, c.domain).has_value(), c.ok) << c.local;
  EXPECT_EQ(*validate_account_address(" Ann.B_c-1 ", " Example.ORG "),
            (AccountAddress{"ann.b_c-1", "example.org"}));
  EXPECT_FALSE(validate_account_address(std::string(64, 'a'), "x"));
  // The longest accepted sizes are 63 characters for the local part and 253 for the domain; the
  // lines around this one go one over each. The domain here has no dot, so none is required.
  EXPECT_TRUE(validate_account_address(std::string(63, 'a'), std::string(253, 'b')));
  EXPECT_FALSE(validate_account_address("a", std::string(254, 'b')));

  // The Chinese texts are recognised inside a longer message, here with a prefix and below with a
  // trailing mark. The code domain_not_owned must match exactly: one trailing space and it passes
  // through unchanged, as unknown codes do.
  EXPECT_EQ(registry_error_message("错误：域名未登记"), "这个域名还没有在注册中心登记，不能用来注册或登录。");
  EXPECT_EQ(registry_error_message("域名已停用!"), "这个域名已停用。");
  EXPECT_EQ(registry_error_message("domain_not_owned"), "域名已登记，Home Node 尚未同步，请稍后再试。");
  EXPECT_EQ(registry_error_message("domain_not_owned "), "domain_not_owned ");
  EXPECT_EQ(registry_error_message("bad_password"), "bad_password");
}

TEST(DeviceArgs, DeviceLabel) {
  // Without a name in the environment the label is the machine's own, whatever the environment
  // the test runs in sets (an empty HOSTNAME is a label as it stands).
  test_support::ScopedEnv env;
  env.unset("COMPUTERNAME");
  env.unset("HOSTNAME");
  EXPECT_EQ(pairing_device_name("  my laptop \t"), "my laptop");
  const std::string fallback = pairing_device_name("   ");
  EXPECT_FALSE(fallback.empty());
  EXPECT_NE(fallback, "windows");
  // The fallback must be the vault's own label, since that is what the device certificate carries.
  EXPECT_EQ(fallback, app::vault::device_label());
}

// One label for this installation: the one its own device certificate is made with, and the one a
// pairing request without a label asks for.
TEST(DeviceArgs, TheCertificateAndThePairingRequestTakeOneLabel) {
  test_support::ScopedEnv env;
  // An absent value removes the variable, while an empty string sets it to empty. The cases below
  // need both, because an empty variable is used as the label and an absent one passes the choice
  // on.
  const auto put = [&env](const char* name, const std::optional<std::string>& value) {
    if (value)
      env.set(name, *value);
    else
      env.unset(name);
  };
  // The buffer starts zeroed and the call gets one byte less than its size, so the name ends in a
  // zero byte even if the system cuts it short without adding one.
  char system_host[256] = {};
  ASSERT_EQ(::gethostname(system_host, sizeof system_host - 1), 0);
  const std::string machine = system_host[0] != '\0' ? system_host : "linux";
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string label;
  };
  // COMPUTERNAME is asked first, then HOSTNAME, then the machine's own name. With "pc" and "box"
  // both set the label is "pc"; with only "box" it is "box".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, machine},
      {std::nullopt, "box", "box"},
      {"pc", "box", "pc"},
      // Set is set: an empty or blank value is the label as it stands.
      {"", "box", ""},
      {"  ", "box", "  "},
      {std::nullopt, "", ""},
      // A value that is not UTF-8 counts as unset.
      {"\xff", "box", "box"},
      {std::nullopt, "\xfe", machine},
  };
  for (const Case& c : cases) {
    put("COMPUTERNAME", c.computer);
    put("HOSTNAME", c.host);
    // A new directory for each case makes the certificate come from this case's environment and
    // not from a device key that an earlier case left on disk.
    test_support::TempDir dir;
    const auto vault_key = crypto::SecretKey::random();
    const auto identity_seed = crypto::SecretKey::random();
    const auto made = app::vault::ensure_device_key(dir.path(), vault_key,
                                                    app::vault::identity_id_of(identity_seed), identity_seed);
    // Both layers are checked, the result and the value inside it, because the next line reaches
    // through both.
    ASSERT_TRUE(made && *made) << c.label;
    EXPECT_EQ((*made)->cert.label(), c.label)
        << c.computer.value_or("(unset)") << " " << c.host.value_or("(unset)");
    // A blank argument counts as no name and takes the environment's label. That label is not
    // trimmed, so the case with two spaces keeps them, while a name given as the argument loses
    // its outer spaces.
    EXPECT_EQ(pairing_device_name(" "), c.label)
        << c.computer.value_or("(unset)") << " " << c.host.value_or("(unset)");
  }
}

TEST(DeviceArgs, FreezeCount) {
  // The text may have outer spaces and one leading plus sign; whatever else is not a plain number
  // gives 0, which a caller cannot tell from a real zero. The last two rows are the largest 64-bit
  // value and one more: the overflow gives 0 and neither wraps nor stops at the maximum.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {" 3 ", 3},
      {"+2", 2},
      {"0", 0},
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"3a", 0},
      {"abc", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0}};
  for (const auto& [text, count] : cases) EXPECT_EQ(parse_freeze_count(text), count) << text;
}

TEST(DeviceArgs, FreezeParams) {
  const std::string hex = base::hex_encode(key_of(0xAB));
  // The local part and the domain are trimmed and lower-cased, but the password keeps its spaces,
  // since they may belong to it. A blank device becomes the empty string, the form that names no
  // single device.
  auto all = prepare_device_freeze(" Ann ", " Example.Org ", " pw ", "   ");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->domain, "example.org");
  EXPECT_EQ(all->params, R"({"local":"ann","domain":"example.org","password":" pw ","device":""})");
  // Only the first byte is in upper case here; the key must still come out as the lower-case hex.
  auto one = prepare_device_freeze("ann", "example.org", "pw", "AB" + hex.substr(2));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->params,
            R"({"local":"ann","domain":"example.org","password":"pw","device":")" + hex + R"("})");
  EXPECT_EQ(prepare_device_freeze("a b", "example.org", "pw", "").error().message, "用户名或域名不合法");
  EXPECT_EQ(prepare_device_freeze("ann", "example.org", "pw", "xyz").error().message,
            "需要 64 位十六进制的公钥/EntityId");
}

// Packs a value as the payload of an accepted command. The value is raw bytes, so a test can also
// put in something that does not decode.
mesh::CommandResult ok_with(std::string type_url, std::string value) {
  mesh::CommandResult r;
  r.set_ok(true);
  *r.mutable_result() = any_of(std::move(type_url), std::move(value));
  return r;
}

// A refusal is still an answer: it arrives with ok false and its error text, unlike a silent node,
// which the caller notices only by the timeout.
mesh::CommandResult refused(std::string error) {
  mesh::CommandResult r;
  r.set_ok(false);
  r.set_error(std::move(error));
  return r;
}

// Bounds the wait in the cases where the node stays silent. Each of them uses up the whole time
// before it ends in "call timed out".
constexpr auto kShortTimeout = std::chrono::milliseconds(300);

TEST(DeviceCommands, ListOverTheNode) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    const ConnectionKeys keys{key_of(0xC1), key_of(0xAB)};
    mesh::DeviceList list;
    *list.add_devices() = info_with_cert(key_of(0x11), "second", "");
    *list.add_devices() = info_with_cert(key_of(0xAB), "me", "");
    struct Case {
      const char* name;
      FakeReply reply;
      std::string expect;  // the JSON answer or the error text (prefix)
    };
    // Zero bytes are a valid protobuf message with no fields set, so the first case gives an empty
    // list, while a reply with no payload is an error. The single byte 0xff starts a field tag
    // that never ends, so decoding fails. The second case has an odd type URL, which the command
    // accepts, and is checked field by field below.
    const std::vector<Case> cases = {
        {"empty", FakeReply::with_result(ok_with("quorvel.v1.DeviceList", "")), "[]"},
        {"two in order", FakeReply::with_result(ok_with("any/type", list.SerializeAsString())), ""},
        {"refused", FakeReply::with_result(refused("not_allowed")), "not_allowed"},
        {"no payload", FakeReply::ok(), "no payload"},
        {"undecodable", FakeReply::with_result(ok_with("quorvel.v1.DeviceList", "\xff")),
         "failed to decode Protobuf message: "},
        {"silent", FakeReply::silent(), "call timed out"},
    };
    for (const auto& c : cases) {
      // Registering the method again puts this case's reply in force. The handler holds its own
      // copy of the reply, so it does not depend on the loop variable.
      rig.node->on("device.list",
                   [reply = c.reply](const mesh::Gram&, const mesh::Command&) { return reply; });
      auto r = co_await device_list(client, keys, kShortTimeout);
      // Success and failure are folded into one string so that one prefix check serves both; the
      // decoding error goes on after the part compared here.
      const std::string got = r ? base::write_json_value(*r) : r.error().message;
      if (std::string(c.name) == "two in order") {
        // The gtest ASSERT macros contain a plain return, which a coroutine may not have, so
        // checks that must stop the body use P2P_REQUIRE. It has to come before the indexing
        // below.
        P2P_REQUIRE(r.has_value() && r->size() == 2);
        EXPECT_EQ((*r)[0]["label"], "second");
        EXPECT_EQ((*r)[0]["current"], false);
        EXPECT_EQ((*r)[1]["current"], true);
      } else {
        EXPECT_TRUE(got.starts_with(c.expect)) << c.name << ": " << got;
      }
    }
    const auto commands = rig.node->received_commands();
    P2P_REQUIRE(!commands.empty());
    EXPECT_EQ(commands[0].method(), "device.list");
    EXPECT_TRUE(commands[0].params().value().empty());
    co_await rig.finish();
  });
}

TEST(DeviceCommands, RenameSendsTrimmedLabelAndLowerCaseKey) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    // The reply depends on the parameters, so one handler serves both outcomes: only the label
    // "refuse" is turned down. The payload of the accepted reply has no meaning for a rename.
    rig.node->on("device.rename", [](const mesh::Gram&, const mesh::Command& command) {
      if (command.params().value().find("refuse") != std::string::npos) {
        return FakeReply::with_result(refused("no_such_device"));
      }
      return FakeReply::with_result(ok_with("text/plain", "ignored"));
    });
    const std::string hex = base::hex_encode(key_of(0xAB));
    std::string upper = hex;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ok = co_await device_rename(client, " " + upper + " ", "  new name  ");
    EXPECT_TRUE(ok.has_value());
    // A label that is blank after trimming is no error: it is sent as an empty string, as the
    // second recorded command shows.
    auto blank = co_await device_rename(client, hex, "   ");
    EXPECT_TRUE(blank.has_value());
    auto refused_rename = co_await device_rename(client, hex, "refuse");
    P2P_REQUIRE(!refused_rename.has_value());
    EXPECT_EQ(refused_rename.error().message, "no_such_device");
    auto bad = co_await device_rename(client, "abc", "x");
    P2P_REQUIRE(!bad.has_value());
    EXPECT_EQ(bad.error().message, "需要 64 位十六进制的公钥/EntityId");

    const auto commands = rig.node->received_commands();
    // Four calls were made but three commands arrived, because the malformed key was refused
    // before anything was sent.
    P2P_REQUIRE(commands.size() == 3);
    EXPECT_EQ(commands[0].params().type_url(), "text/plain");
    EXPECT_EQ(commands[0].params().value(), R"({"device":")" + hex + R"(","label":"new name"})");
    EXPECT_EQ(commands[1].params().value(), R"({"device":")" + hex + R"(","label":""})");
    co_await rig.finish();
  });
}

// An admin installation: an unlocked vault holding the identity's seed.
struct AdminVault {
  test_support::TempDir dir;
  // The slot starts without a key, which is the locked state; storing the vault key is what
  // unlocks it.
  app::vault::VaultKeySlot slot;
  // This is a real pair, since the revocation test verifies a signature against its public key.
  crypto::Ed25519KeyPair identity = crypto::Ed25519KeyPair::generate();

  // The two flags are independent. A seed without an unlocked slot is a locked admin, as the seed
  // is sealed with a key the slot does not hold; an unlocked slot without a seed is a member
  // device. The check is an EXPECT because gtest's ASSERT macros cannot be used in a constructor.
  AdminVault(bool with_seed, bool unlocked) {
    const auto vault_key = crypto::SecretKey::random();
    if (unlocked) slot.store(vault_key);
    if (with_seed) {
      auto ids = app::vault::identities_dir(dir.path());
      EXPECT_TRUE(ids && app::vault::store_identity_seed(vault_key, *ids, identity.seed().view()));
    }
  }
  // The account key is the identity's public key, and the device key is a fixed one that the tests
  // can name to mean this device.
  ConnectionKeys keys() const { return {identity.public_key(), key_of(0xDE)}; }
  std::size_t audit_lines() const { return app::vault::read_audit_log(dir.path(), 100).size(); }
};

TEST(DeviceCommands, RevokeRefusalsBeforeTheNetwork) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    const std::string other = base::hex_encode(key_of(0x22));
    struct Case {
      const char* name;
      bool with_seed;
      bool unlocked;
      std::string device;
      const char* error;
    };
    // The bad key drops two digits and adds "zz", so it still has 64 characters and fails on its
    // digits, not on its length.
    const std::vector<Case> cases = {
        {"this device", true, true, base::hex_encode(key_of(0xDE)), "不能吊销当前正在使用的设备"},
        {"locked", true, false, other, "未解锁，请先输入主口令"},
        {"member device", false, true, other, "not_admin_device"},
        {"bad key", true, true, other.substr(2) + "zz", "非法十六进制"},
    };
    for (const auto& c : cases) {
      AdminVault vault(c.with_seed, c.unlocked);
      RevokeArgs args{c.device, "lost"};
      auto r = co_await device_revoke(client, vault.keys(), vault.slot, vault.dir.path(), std::move(args));
      P2P_REQUIRE(!r.has_value());
      EXPECT_EQ(r.error().message, c.error) << c.name;
      EXPECT_EQ(vault.audit_lines(), 0u) << c.name;
    }
    // No handler was registered and no command arrived, so each of these refusals was made
    // locally.
    EXPECT_TRUE(rig.node->received_commands().empty());
    co_await rig.finish();
  });
}

TEST(DeviceCommands, RevokeSignsAndAudits) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    auto client = co_await dial(rig);
    AdminVault vault(true, true);
    // The handler reads this flag by reference, so setting it later changes the answer without
    // registering the method again.
    bool refuse = false;
    rig.node->on("device.revoke", [&refuse](const mesh::Gram&, const mesh::Command&) {
      return refuse ? FakeReply::with_result(refused("revoke_denied")) : FakeReply::ok();
    });
    // After trimming, the reason has 60 letters and five Chinese characters, 65 in all. It is cut
    // to 64 characters, so the last one is dropped. The limit counts characters and not bytes:
    // what is sent below takes 72 bytes in UTF-8, and no character is split.
    const std::string reason = "  " + std::string(60, 'x') + "丢失了设备" + "  ";
    RevokeArgs first{base::hex_encode(key_of(0x22)), reason};
    auto r = co_await device_revoke(client, vault.keys(), vault.slot, vault.dir.path(), std::move(first));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    EXPECT_EQ(vault.audit_lines(), 1u);
    // The first 11 characters of the line come before the event name, and the rest must be exactly
    // the event.
    EXPECT_EQ(app::vault::read_audit_log(vault.dir.path(), 1)[0].substr(11), "device:revoke");

    refuse = true;
    RevokeArgs second{base::hex_encode(key_of(0x22)), "lost"};
    auto denied =
        co_await device_revoke(client, vault.keys(), vault.slot, vault.dir.path(), std::move(second));
    P2P_REQUIRE(!denied.has_value());
    EXPECT_EQ(denied.error().message, "revoke_denied");
    // The count stays at one: a revocation that the node refuses leaves no line in the audit log.
    EXPECT_EQ(vault.audit_lines(), 1u);

    const auto commands = rig.node->received_commands();
    P2P_REQUIRE(commands.size() == 2);
    EXPECT_EQ(commands[0].method(), "device.revoke");
    EXPECT_EQ(commands[0].params().type_url(), "quorvel.v1.DeviceRevoke");
    mesh::DeviceRevoke sent;
    P2P_REQUIRE(sent.ParseFromString(commands[0].params().value()));
    EXPECT_EQ(sent.account(), raw(vault.identity.public_key()));
    EXPECT_EQ(sent.device(), raw(key_of(0x22)));
    EXPECT_EQ(sent.reason(), std::string(60, 'x') + "丢失了设");
    EXPECT_TRUE(sent.by_node().empty());
    EXPECT_GT(sent.revoked_at(), 0u);
    auto signature = mesh::signature_from_bytes(base::as_bytes(sent.sig()));
    P2P_REQUIRE(signature.has_value());
    // The payload is built again from the message the node received, so a signed field that
    // changed between signing and sending would fail here. Verifying with the account's key also
    // shows that the seed came out of the vault intact.
    EXPECT_TRUE(crypto::ed25519_verify(vault.identity.public_key(), mesh::encode_devrevoke_payload(sent),
                                       *signature));
    co_await rig.finish();
  });
}

// Opens the temporary connection by dialling the fake node; records what it was asked for.
class DialOpener : public TemporaryLinkOpener {
 public:
  // Keeps only a reference, so the rig must outlive the opener.
  explicit DialOpener(MeshRig& rig) : rig_(rig) {}
  std::vector<std::string> asked;
  std::vector<NodeRoutes> routes;
  // When set, each opening fails with this error instead of dialling.
  std::optional<base::Error> refuse;

  asio::awaitable<base::Result<std::shared_ptr<TemporaryLink>>> open(std::string registry, std::string domain,
                                                                     crypto::SecretKey,
                                                                     NodeRoutes along) override {
    // The request is recorded before the refusal is considered, so a failed opening is in the
    // lists too.
    asked.push_back(registry + "|" + domain);
    routes.push_back(std::move(along));
    if (refuse) co_return std::unexpected(*refuse);
    auto client = co_await dial(rig_);
    // The link gets the short timeout, which is what ends the silent case of the freeze test.
    co_return std::make_shared<MeshTemporaryLink>(std::move(client), kShortTimeout);
  }

 private:
  MeshRig& rig_;
};

TEST(DeviceCommands, FreezeCountsAndMapsErrors) {
  run_async([]() -> asio::awaitable<void> {
    auto rig = co_await make_rig();
    DialOpener opener(rig);
    // One directory serves all the cases, so the audit log adds up across them and is compared
    // with the running number of successes.
    test_support::TempDir dir;
    struct Case {
      FakeReply reply;
      std::string expect;  // the count in decimal, or the error text
    };
    // A reply that is not a number still counts as a success with 0, and it is audited. The
    // refusal about the domain reaches the caller as the full sentence, while bad_password stays
    // as it is.
    const std::vector<Case> cases = {
        {FakeReply::with_result(ok_with("text/plain", " 3 ")), "3"},
        {FakeReply::with_result(ok_with("text/plain", "+2")), "2"},
        {FakeReply::with_result(ok_with("text/plain", "many")), "0"},
        {FakeReply::with_result(refused("bad_password")), "bad_password"},
        {FakeReply::with_result(refused("该域名未登记")),
         "这个域名还没有在注册中心登记，不能用来注册或登录。"},
        {FakeReply::silent(), "call timed out"},
    };
    std::size_t successes = 0;
    for (const auto& c : cases) {
      rig.node->on("device.freeze",
                   [reply = c.reply](const mesh::Gram&, const mesh::Command&) { return reply; });
      FreezeArgs args{"Ann",
                      " Example.org",
                      "pw",
                      "  ",
                      "https://registry.test",
                      {{"https://relay.test:8443"}, "https://relay.test:8444/pkarr", std::nullopt}};
      auto r = co_await device_freeze(opener, dir.path(), std::move(args));
      const std::string got = r ? std::to_string(*r) : r.error().message;
      EXPECT_EQ(got, c.expect);
      if (r) ++successes;
      // The first three cases bring the log to 1, 2 and 3 lines; the three failures after them
      // leave it at 3.
      EXPECT_EQ(app::vault::read_audit_log(dir.path(), 100).size(), successes);
    }
    // The domain was given with a leading space and a capital letter, so it is normalised before
    // the look-up, not only in the parameters sent to the node.
    EXPECT_EQ(opener.asked.front(), "https://registry.test|example.org");
    // The home node is looked for along the page's relay and discovery settings.
    EXPECT_EQ(opener.routes.front().relay_urls, std::vector<std::string>{"https://relay.test:8443"});
    EXPECT_EQ(opener.routes.front().pkarr_url, "https://relay.test:8444/pkarr");
    EXPECT_EQ(opener.routes.front().dns_origin, std::nullopt);
    const auto commands = rig.node->received_commands();
    P2P_REQUIRE(!commands.empty());
    EXPECT_EQ(commands[0].method(), "device.freeze");
    EXPECT_EQ(commands[0].params().value(),
              R"({"local":"ann","domain":"example.org","password":"pw","device":""})");

    // Nothing reaches the network when the arguments or the look-up fail.
    const std::size_t before = rig.node->received_commands().size();
    // The space in the local part fails the check of the arguments, so this call ends before a
    // connection is needed; the next one passes that check and fails in the opener.
    FreezeArgs bad{"a b", "example.org", "pw", "", "", {}};
    EXPECT_EQ((co_await device_freeze(opener, dir.path(), std::move(bad))).error().message,
              "用户名或域名不合法");
    opener.refuse = base::Error("注册中心没有返回该域名的节点公钥");
    FreezeArgs unknown{"ann", "example.org", "pw", "", "", {}};
    EXPECT_EQ((co_await device_freeze(opener, dir.path(), std::move(unknown))).error().message,
              "注册中心没有返回该域名的节点公钥");
    EXPECT_EQ(rig.node->received_commands().size(), before);
    EXPECT_EQ(app::vault::read_audit_log(dir.path(), 100).size(), successes);
    co_await rig.finish();
  });
}

}  // namespace device_commands_test
