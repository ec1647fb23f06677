// Input that a peer, a file or the page controls, built to hurt: values nested far deeper than
// anything real, bytes that are no UTF-8 inside values nobody reads, and lists of millions of empty
// entries. Every road refuses them with the reader's or the decoder's own text and the process
// lives on; these checks run the 100 000-level inputs in full.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connection/connection_rig.hpp"
#include "app/connection/inbox_pump.hpp"
#include "app/ipc/command_args.hpp"
#include "app/ipc/command_table.hpp"
#include "app/pairing/pair_records.hpp"
#include "app/tray/tray_prefs.hpp"
#include "app/vault/vault_meta.hpp"
#include "base/json_reader.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/records.hpp"
#include "mesh/wire_check.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/single_instance.hpp"

namespace hostile_input_test {
namespace {

namespace asio = boost::asio;
using base::Json;

constexpr std::size_t kDeep = 100'000;

// `levels` nested arrays around `inner`: about 200 KB for the deep cases.
std::string nested(std::size_t levels, std::string_view inner = "") {
  std::string out(levels, '[');
  out += inner;
  out.append(levels, ']');
  return out;
}

// A pairing request as a peer would push it, with one more member nested `levels` deep.
std::string deep_request(std::size_t levels) {
  app::pairing::Request request{2, std::string(32, 'a'), std::string(64, 'b'), "phone", "ann@example.org", 1,
                                {}};
  std::string text = app::pairing::encode_request(request);
  text.pop_back();
  return text + R"(,"a":)" + nested(levels) + "}";
}

// Where the reader stops on `prefix` followed by deep arrays: at the array that opens the 128th
// level, counting `outer` levels opened inside the prefix.
std::string depth_text(std::size_t prefix, std::size_t outer) {
  const std::size_t offset = prefix + (127 - outer);
  return "recursion limit exceeded at line 1 column " + std::to_string(offset + 1);
}

TEST(HostileInput, DeepValuesAreRefusedWithTheDepthTextOnEveryRoad) {
  const std::string request = deep_request(kDeep);
  const std::size_t request_prefix = request.find("[[");
  const auto& args_spec = *app::ipc::find_command("ui_kv_set");

  struct Road {
    const char* what;
    std::function<std::string()> answer;  // the road's refusal, "accepted" when it took the input
    std::string expected;
  };
  const std::vector<Road> roads = {
      {"pairing request pushed by a peer",
       [&] {
         auto read = app::connection::pushed_object(request);
         return read ? std::string("accepted") : read.error().display();
       },
       depth_text(request_prefix, 1)},
      {"device event pushed by the node",
       [&] {
         auto read = app::connection::pushed_object(R"({"event":)" + nested(kDeep) + "}");
         return read ? std::string("accepted") : read.error().display();
       },
       depth_text(9, 1)},
      {"request from the page",
       [&] {
         auto read = shell::parse_ipc_request(R"({"c":"ui_kv_set","a":)" + nested(kDeep) + "}");
         return read ? std::string("accepted") : read.error().message;
       },
       "malformed IPC message: " + depth_text(21, 1)},
      {"arguments of a command",
       [&] {
         auto read = app::ipc::extract_args(args_spec, R"({"key":"k","value":)" + nested(kDeep) + "}");
         return read ? std::string("accepted") : read.error().message;
       },
       "invalid args `key` for command `ui_kv_set`: " + depth_text(19, 1)},
      {"list of JSON values from a file",
       [&] {
         auto read = base::parse_json_text(nested(kDeep), &base::decode_json_value_list);
         return read ? std::string("accepted") : read.error().display();
       },
       depth_text(0, 0)},
      {"generic value in a record member read from bytes",
       [&] {
         auto read = base::parse_json_bytes(base::as_bytes(request), &base::decode_json_value);
         return read ? std::string("accepted") : read.error().display();
       },
       depth_text(request_prefix, 1)},
  };
  for (const Road& road : roads) {
    EXPECT_EQ(road.answer(), road.expected) << road.what;
  }
}

// Roads that have no error to show: they fall back as they do for any unreadable input.
TEST(HostileInput, DeepValuesFallBackWhereNoErrorIsShown) {
  const std::string deep_member = R"({"name":)" + nested(kDeep) + "}";
  const Json group = app::connection::group_updated_event(deep_member);
  EXPECT_EQ(group.value("name", "?"), "");
  EXPECT_FALSE(shell::decode_instance_message(R"({"argv":)" + nested(kDeep) + R"(,"cwd":"/"})"));
  // The record reader fails on "badge" (it steps over "x" without recursion); the salvage of the
  // other members then reads the whole file and refuses it instead of copying "x" member by member.
  const std::string prefs = R"({"badge":"no","notify":false,"x":)" + nested(kDeep) + "}";
  EXPECT_EQ(app::tray::prefs_from_file_bytes(base::as_bytes(prefs)), app::tray::Prefs{});
}

// A pairing service that records what reaches it.
class RecordingPairing final : public app::connection::PairingService {
 public:
  asio::awaitable<std::optional<Json>> migration_request_check(const Json& request,
                                                               const p2p::NodeId&) override {
    seen.push_back(request);
    co_return std::nullopt;
  }
  std::vector<Json> seen;
};

p2p::NodeId id_of(std::uint8_t n) {
  p2p::NodeId id;
  id.fill(n);
  return id;
}

mesh::Gram direct(const p2p::NodeId& from, std::string_view type_url, std::string value) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(mesh::GramKind::DirectMessage);
  gram.set_gram_id(1);
  gram.set_sender(std::string(from.begin(), from.end()));
  gram.set_receiver(std::string(32, '\x02'));
  gram.mutable_payload()->set_type_url(std::string(type_url));
  gram.mutable_payload()->set_value(std::move(value));
  return gram;
}

// The inbox pump takes each road with the deep frames and goes on with the frames behind them.
TEST(HostileInput, InboxPumpDropsDeepFramesAndGoesOn) {
  const p2p::NodeId node = id_of(1);
  const p2p::NodeId peer = id_of(3);
  asio::io_context io;
  auto events = std::make_shared<connection_test::RecordingEmitter>(io.get_executor());
  auto pairing = std::make_shared<RecordingPairing>();
  auto [sender, receiver] = mesh_client::make_queue<mesh::Gram>(io.get_executor());
  (void)sender.push(direct(peer, app::connection::kPairRequestTypeUrl, deep_request(kDeep)));
  (void)sender.push(direct(node, app::connection::kDeviceEventTypeUrl, R"({"event":)" + nested(kDeep) + "}"));
  (void)sender.push(direct(node, app::connection::kGroupUpdatedTypeUrl, R"({"name":)" + nested(kDeep) + "}"));
  (void)sender.push(direct(peer, app::connection::kPairRequestTypeUrl, deep_request(3)));
  (void)sender.push(direct(node, app::connection::kDeviceEventTypeUrl, R"({"event":"renamed"})"));
  sender.release();
  app::connection::PumpInputs inputs{app::connection::AppHandle{events, nullptr, pairing},
                                     std::move(receiver),
                                     nullptr,
                                     node,
                                     id_of(2),
                                     std::nullopt};
  asio::co_spawn(io, app::connection::connection_event_pump(std::move(inputs)), asio::detached);
  io.run();

  ASSERT_EQ(pairing->seen.size(), 1u);  // only the shallow request
  EXPECT_EQ(pairing->seen[0]["a"].dump(), "[[[]]]");
  const auto emitted = events->events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].payload.value("type", ""), "group_updated");
  EXPECT_EQ(emitted[0].payload.value("name", "?"), "");
  EXPECT_EQ(emitted[1].channel, app::connection::kDeviceEvent);
  EXPECT_EQ(emitted[1].payload.dump(), R"({"event":"renamed"})");
}

// Values under keys a record does not declare are stepped over, but checked as strictly as
// values that are read: the same document fails with the same error either way (a number's range
// aside).
TEST(HostileInput, SkippedValuesAreCheckedLikeReadOnes) {
  struct Case {
    const char* what;
    std::string value;         // under the undeclared key "zz"
    const char* message;       // the reader's message; nullptr when the value is fine
    bool same_as_read = true;  // reading the document as a generic value fails alike
  };
  const std::vector<Case> cases = {
      {"byte 0xff in a string", "\"\xff\"", "invalid unicode code point"},
      {"overlong encoding", "\"\xc0\xaf\"", "invalid unicode code point"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point"},
      {"truncated sequence", "\"ab\xe4\xbd\"", "invalid unicode code point"},
      {"invalid byte in a key", "{\"\xff\":1}", "invalid unicode code point"},
      {"invalid byte deep inside", "[[{\"k\":[\"ok\",\"\xfe\"]}]]", "invalid unicode code point"},
      {"invalid byte below 100 000 levels", nested(kDeep, "\"\xff\""), "invalid unicode code point", false},
      {"lone low surrogate", R"("\udc00")", "lone leading surrogate in hex escape"},
      {"high surrogate before a plain letter", R"("\ud800x")", "unexpected end of hex escape"},
      {"high surrogate before another escape", R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
      // A skipped number is never converted: its range does not matter.
      {"number too large", "1e999", nullptr, false},
      {"integer too large", "-" + std::string(400, '9'), nullptr, false},
      {"leading zero", "01", "invalid number"},
      {"fraction without digits", "1.]", "invalid number"},
      {"exponent without digits", "1e]", "invalid number"},
      {"minus alone", "-]", "invalid number"},
      {"valid pair of surrogates", R"("\ud83d\ude00")", nullptr},
      {"tiny number reads as zero", "1e-999", nullptr},
      {"large but finite number", "1.7976931348623157e308", nullptr},
      {"valid text", "\"\xe4\xbd\xa0\xe5\xa5\xbd\"", nullptr},
      {"valid value below 100 000 levels", nested(kDeep, R"({"k":"\ud83d\ude00"})"), nullptr, false},
  };
  struct Reader {
    const char* record;
    std::function<base::JsonResult<void>(const std::string&)> read;
  };
  auto as_void = [](const auto& result) -> base::JsonResult<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Reader> readers = {
      {"pairing request (bytes)",
       [&](const std::string& doc) { return as_void(app::pairing::decode_request(base::as_bytes(doc))); }},
      {"tray preferences (text)",
       [&](const std::string& doc) { return as_void(app::tray::decode_prefs(doc)); }},
      {"vault file (text)",
       [&](const std::string& doc) { return as_void(app::vault::parse_vault_meta(doc)); }},
  };
  for (const Case& c : cases) {
    const std::string doc = R"({"zz":)" + c.value + "}";
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(c.what) + " / " + reader.record);
      auto result = reader.read(doc);
      if (c.message == nullptr) {
        // Only the undeclared value is there: what fails, fails for the record's own members.
        if (!result) {
          EXPECT_TRUE(result.error().message.starts_with("missing field")) << result.error().display();
        }
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_TRUE(result.error().has_position());
      if (c.same_as_read) {
        auto generic = base::parse_json_text(doc, &base::decode_json_value);
        ASSERT_FALSE(generic);
        EXPECT_EQ(result.error(), generic.error());
      }
    }
  }
}

// An entity list answered by the node: at most kMaxListEntries entries, all lists of the frame
// together; beyond that the decoder refuses the frame with its own text.
TEST(HostileInput, ListDecodersBoundTheirEntries) {
  auto empty_entries = [](std::uint64_t n) {
    base::Bytes bytes;
    bytes.reserve(n * 2);
    for (std::uint64_t i = 0; i < n; ++i) {
      bytes.push_back(0x0a);  // field 1 (entities), length-delimited
      bytes.push_back(0x00);  // an empty entity
    }
    return bytes;
  };
  auto at_bound = mesh::decode_entity_list(empty_entries(mesh::kMaxListEntries));
  ASSERT_TRUE(at_bound) << at_bound.error().text();
  EXPECT_EQ(static_cast<std::uint64_t>(at_bound->entities_size()), mesh::kMaxListEntries);

  const std::string refusal =
      "failed to decode Protobuf message: EntityList.entities: too many list entries (more "
      "than " +
      std::to_string(mesh::kMaxListEntries) + ")";
  // One more entry; and the 4 MiB frame of two million empty entries.
  for (std::uint64_t n : {mesh::kMaxListEntries + 1, std::uint64_t{2'097'152}}) {
    auto over = mesh::decode_entity_list(empty_entries(n));
    ASSERT_FALSE(over) << n;
    EXPECT_EQ(over.error().text(), refusal) << n;
  }
}

}  // namespace
}  // namespace hostile_input_test
