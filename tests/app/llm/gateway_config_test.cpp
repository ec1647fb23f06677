// The gateway's run directory (gateway.toml, seed.hex, avatar.uri) and the search for its
// executable.
#include "app/llm/gateway_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/llm/gateway_binary.hpp"
#include "app/llm/gateway_state.hpp"
#include "app/llm/model_dir.hpp"
#include "app/local_store/blob_cache.hpp"
#include "base/encoding.hpp"
#include "crypto/blake3.hpp"
#include "share_rig.hpp"

namespace gateway_config_test {

namespace fs = std::filesystem;
using app::llm::ModelShare;

// The tests run the gateway's configuration code against temporary directories and compare what it
// writes, reads back or picks with fixed expectations. The first takes a ModelShare through
// write_gateway_config to the files on disk, then calls gateway_config_text alone to look at
// single settings. Others put FIFOs, oversized files or malformed JSON where records, pid files
// and state files belong. The rest feed tables of cases to the search for the executable and to
// the completion of a home node. No test relies on files of another, so they can run in any order.
TEST(GatewayConfig, WritesTheRunDirectoryWithEscapesMergedRelaysAndAvatar) {
  test_support::TempDir data;
  const fs::path models = data.path() / "llm_models";
  fs::create_directories(models);
  // The bytes need not be an image: the cache entry is named by the hex BLAKE3 hash of the
  // content, and share.avatar refers to it as "b3:" plus that hash.
  const std::string png = "not really a picture";
  const std::string hash = base::hex_encode(crypto::blake3_hash(base::as_bytes(png)));
  app::local_store::store_blob_cache(data.path(), hash, "image/png", base::as_bytes(png));

  ModelShare share;
  share.local_id = "0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d";
  share.display_name = "Al \"the\" \\ model";
  share.home_node = "  {\"id\":\"ab\",\n \"addrs\":[]}\t";
  share.mode = "lan";
  // Every entry is blank once trimmed, as is pkarr_url below, so the record names no relay and no
  // pkarr address of its own and the values of reconnect come into play.
  share.relay_urls = {" ", "", "  \t"};
  share.pkarr_url = "   ";
  share.avatar = "b3:" + hash;
  // A newline and the byte 0x01 may not stand raw in a one-line TOML string, so this value only
  // survives if the writer escapes it.
  share.bio = "line1\nline2\ttab\x01";
  share.locale = "zh-CN";
  share.metering = "request";
  share.billing = "free";
  share.price = "0";
  share.base_url = "https://api.example/v1";
  share.model = "gpt-4o";
  share.require_grant = false;
  share.concurrency = 0;
  app::connection::ConnectParams reconnect;
  // The trailing blank, the empty middle entry and the leading blank of pkarr_url check that the
  // connection's values are tidied too, not just the record's.
  reconnect.relay_urls = {"https://r1.example/ ", "", "https://r2.example/"};
  reconnect.pkarr_url = " https://pkarr.example/";
  reconnect.dns_origin = "dns.example";

  const auto seed = crypto::SecretKey::random();
  auto files = app::llm::write_gateway_config(models, share, seed, reconnect);
  ASSERT_TRUE(files) << files.error().message;
  const fs::path run = models / (share.local_id + ".run");
  EXPECT_EQ(files->config, run / "gateway.toml");
  EXPECT_EQ(files->log, run / "gateway.log");
  // The name ends in the first eight characters of local_id in upper case: 0a1b2c3d becomes
  // 0A1B2C3D.
  EXPECT_EQ(files->key_variable, "VX_LLM_KEY_0A1B2C3D");

  std::string expected = share_test::golden("gateway.toml");
  // The marker may occur several times, so the loop replaces its five characters until find
  // reports npos.
  for (std::size_t at; (at = expected.find("@RUN@")) != std::string::npos;)
    expected.replace(at, 5, run.string());
  // This marker is replaced once. A golden file without it would make replace throw, since npos is
  // no valid position.
  expected.replace(expected.find("@HASH@"), 6, hash);
  EXPECT_EQ(share_test::read_text(files->config), expected);
  EXPECT_EQ(share_test::read_text(run / "seed.hex"), base::hex_encode(seed.view()));
  struct stat info {};
  ASSERT_EQ(::stat((run / "seed.hex").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode. The seed is the secret key, so owner read and
  // write are the whole permission set.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The file holds the path of the cached blob, not a copy of the picture.
  EXPECT_EQ(share_test::read_text(run / "avatar.uri"),
            *app::local_store::blob_cache_path(data.path(), "b3:" + hash));
  // Writing the configuration names the log path but does not create the log.
  EXPECT_FALSE(fs::exists(files->log));

  // The record's own settings win over the connection's; a count of 4 stays 4; a blob that is
  // not cached gives no avatar file; no relays anywhere gives no relay line.
  share.relay_urls = {"https://own.example/"};
  share.pkarr_url = "https://own-pkarr/";
  share.concurrency = 4;
  share.avatar = "b3:" + std::string(64, '0');
  const std::string text =
      app::llm::gateway_config_text(share, run / "seed.hex", std::nullopt, reconnect, "K");
  // The closing bracket and newline are part of the search, so this also fails if the connection's
  // relays were appended to the record's own.
  EXPECT_NE(text.find("relay = [\"https://own.example/\"]\n"), std::string::npos);
  EXPECT_NE(text.find("pkarr = \"https://own-pkarr/\"\n"), std::string::npos);
  EXPECT_NE(text.find("max_concurrent = 4\n"), std::string::npos);
  EXPECT_EQ(text.find("avatar_file"), std::string::npos);
  // One blank entry and no connection leave both sources empty, and then even the word "relay"
  // must be missing from the text.
  share.relay_urls = {" "};
  EXPECT_EQ(
      app::llm::gateway_config_text(share, run / "seed.hex", std::nullopt, std::nullopt, "K").find("relay"),
      std::string::npos);
}

// A model's record, its gateway's pid file and log are read only as the small regular files they
// are: a FIFO in their place (which held the reader until a writer came) or an oversized one is
// refused at once.
TEST(GatewayFiles, WhatIsNoSmallRegularFileIsRefusedAtOnce) {
  test_support::TempDir data;
  const fs::path models = data.path() / "llm_models";
  const std::string id = "0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d";
  // mkfifo creates no parent directories, so the run directory has to exist before the pid file's
  // FIFO is made.
  fs::create_directories(app::llm::run_dir(models, id));
  const fs::path pid_file = app::llm::run_dir(models, id) / app::llm::kGatewayPidName;
  const fs::path log = data.path() / "gateway.log";
  for (const fs::path& path : {app::llm::record_path(models, id), pid_file, log})
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  auto share = app::llm::read_model_share(models, id);
  ASSERT_FALSE(share);
  // A FIFO is reported as InvalidInput, whereas the oversized regular file further down is
  // reported as Parse.
  EXPECT_EQ(share.error().kind, base::ErrorKind::InvalidInput);
  // The pid reader signals refusal through its readable flag, and the log reader by returning an
  // empty string, so neither gives an error to check.
  EXPECT_FALSE(app::llm::read_gateway_pid(models, id).readable);
  EXPECT_EQ(app::llm::read_log_tail(log, 100), "");

  // The FIFOs have to go before the streams below open the same paths: opening a FIFO for writing
  // would block until a reader came.
  for (const fs::path& path : {app::llm::record_path(models, id), pid_file}) fs::remove(path);
  std::ofstream(app::llm::record_path(models, id)) << std::string(app::llm::kModelRecordLimit + 1, ' ');
  // The object alone is 10 bytes, so with the padding the file is 10 bytes over the limit although
  // its JSON is valid.
  std::ofstream(pid_file) << "{\"pid\":12}" << std::string(app::llm::kPidFileLimit, ' ');
  share = app::llm::read_model_share(models, id);
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().kind, base::ErrorKind::Parse);
  EXPECT_FALSE(app::llm::read_gateway_pid(models, id).readable);
  // Cutting to 10 bytes leaves exactly {"pid":12}, which is accepted. Size was thus the sole
  // reason for the refusal, and a missing startedMs is no obstacle.
  fs::resize_file(pid_file, 10);
  EXPECT_EQ(app::llm::read_gateway_pid(models, id).pid, 12u);
}

TEST(GatewayBinary, FirstRegularFileAmongTheCandidates) {
  test_support::TempDir root;
  const fs::path exe_dir = root.path() / "app";
  fs::create_directories(exe_dir / "bin");
  fs::create_directories(root.path() / "a");
  fs::create_directories(root.path() / "b" / "vx-llm-dovureza");  // a directory is no candidate
  share_test::write_text(root.path() / "a" / "vx-llm-dovureza", "x");
  share_test::write_text(exe_dir / "bin" / "vx-llm-dovureza", "x");
  share_test::write_text(root.path() / "explicit", "x");

  using Search = app::llm::GatewaySearch;
  // The search has to pass the relative entry and b, where the name belongs to a directory, before
  // it reaches the regular file in a.
  const std::string path = "relative:" + (root.path() / "b").string() + ":" + (root.path() / "a").string();
  struct Case {
    Search search;
    // Empty means the search must fail with the message checked below.
    std::optional<fs::path> found;
  };
  // The second row gives a directory as the explicit path and a missing file next, yet finds the
  // copy in bin beside the executable although the path list also leads to one. That sets bin
  // ahead of the path list.
  const Case cases[] = {
      {Search{(root.path() / "explicit").string(), {}, exe_dir / "tilvaron", path}, root.path() / "explicit"},
      {Search{(root.path() / "a").string(), root.path() / "missing", exe_dir / "tilvaron", path},
       exe_dir / "bin" / "vx-llm-dovureza"},
      {Search{std::nullopt, root.path() / "a" / "vx-llm-dovureza", std::nullopt, std::nullopt},
       root.path() / "a" / "vx-llm-dovureza"},
      {Search{std::nullopt, {}, std::nullopt, path}, root.path() / "a" / "vx-llm-dovureza"},
      {Search{std::nullopt, {}, root.path() / "tilvaron", "relative"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = app::llm::find_gateway_binary(c.search);
    if (c.found) {
      ASSERT_TRUE(found) << *c.found;
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message,
                "找不到 vx-llm-dovureza。请先 cmake --build build --target vx-llm-dovureza，或设置环境变量 "
                "VX_LLM_DOVUREZA");
    }
  }
}

TEST(GatewayConfig, KeyVariableAndStringEscapes) {
  EXPECT_EQ(app::llm::gateway_key_variable("0a1b2c3d4e5f"), "VX_LLM_KEY_0A1B2C3D");
  // An id shorter than eight characters is used whole.
  EXPECT_EQ(app::llm::gateway_key_variable("ab"), "VX_LLM_KEY_AB");
  EXPECT_EQ(app::llm::toml_string("a\"b\\c\r\b\f\x7f\x1b"), R"("a\"b\\c\r\b\f\u007F\u001B")");
}

// The home node a gateway is given: a bare node id is completed with an address the application
// knows for that node; anything else goes to the gateway as it is.
TEST(GatewayHome, ABareNodeIdGetsTheAddressesTheApplicationKnows) {
  const std::string id(64, 'a');
  const std::string other(64, 'b');
  auto address_of = [](const std::string& hex, const std::string& ip) {
    auto parsed = p2p::node_address_from_json(R"({"id":")" + hex + R"(","addrs":[{"Ip":")" + ip + R"("}]})");
    EXPECT_TRUE(parsed.has_value()) << hex;
    return *parsed;
  };
  const std::string own_json = p2p::node_address_to_json(address_of(id, "127.0.0.1:4001"));
  // Same node, different port: 4001 in a result means the address came from the connection
  // parameters, 4002 that it came from the live connection.
  const std::string seen_json = p2p::node_address_to_json(address_of(id, "127.0.0.1:4002"));
  app::connection::ConnectParams by_address;
  by_address.node = " " + own_json + " ";
  app::connection::ConnectParams by_id;
  // These parameters name the node without an address, so they cannot complete anything by
  // themselves.
  by_id.node = id;
  const std::optional<p2p::NodeAddress> connected = address_of(id, "127.0.0.1:4002");
  const std::optional<p2p::NodeAddress> elsewhere = address_of(other, "127.0.0.1:4003");
  struct Case {
    std::string home;
    std::optional<app::connection::ConnectParams> reconnect;
    std::optional<p2p::NodeAddress> connected;
    std::string expected;
  };
  // The row of upper-case A's gets own_json, so ids are matched regardless of letter case. In the
  // row with elsewhere, by_address names a different node and is passed over, and the live
  // connection supplies the address.
  const Case cases[] = {
      {" " + id + "\n", by_address, connected, own_json},  // the address the app was given wins
      {id, by_id, connected, seen_json},                   // else where the live connection goes
      {id, std::nullopt, connected, seen_json},
      {std::string(64, 'A'), by_address, std::nullopt, own_json},
      {other, by_address, elsewhere, p2p::node_address_to_json(*elsewhere)},
      {other, by_address, connected, other},  // another node: nothing known of it
      {id, by_id, std::nullopt, id},
      {seen_json, by_address, connected, seen_json},  // an address stays as it is
      {"no node", by_address, connected, "no node"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::llm::gateway_home_node(c.home, c.reconnect, c.connected), c.expected) << c.home;
  }
}

// What the page shows of a started gateway comes from its state file, read as outside text.
TEST(GatewayStateFile, ServingOrTheGatewaysReason) {
  test_support::TempDir data;
  const fs::path models = data.path() / "llm_models";
  const std::string id(32, 'c');
  fs::create_directories(app::llm::run_dir(models, id));
  const fs::path file = app::llm::run_dir(models, id) / "gateway.state";
  const std::string no_path =
      "no path to the node: no direct address is known for it, and no relay server is set";
  struct Case {
    std::optional<std::string> text;  // no file when empty
    bool serving;
    std::string error;
  };
  // The truncated object yields the blank state rather than half of its content. The last row is
  // balanced but nested 100000 deep, which could exhaust the stack of a parser that recurses once
  // per level.
  const Case cases[] = {
      {std::nullopt, false, ""},
      {R"({"state":"serving","error":""})", true, ""},
      {R"({"state":"dialing","error":")" + no_path + R"("})", false, no_path},
      {R"({"state":"dialing","error":"handshake timed out"})", false, "handshake timed out"},
      {R"({"state":"dialing","error":""})", false, ""},
      {R"({"state":"serving")", false, ""},
      {std::string(100000, '[') + std::string(100000, ']'), false, ""},
  };
  for (const Case& c : cases) {
    // Removing the previous row's file keeps rows independent; fs::remove on an absent file is no
    // error.
    fs::remove(file);
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    if (c.text) std::ofstream(file) << *c.text;
    const app::llm::GatewayState state = app::llm::read_gateway_state(models, id);
    // The cut to 60 characters keeps the 200000 brackets of the last row out of a failure message.
    EXPECT_EQ(state.serving, c.serving) << c.text.value_or("(none)").substr(0, 60);
    EXPECT_EQ(state.error, c.error) << c.text.value_or("(none)").substr(0, 60);
  }
}

}  // namespace gateway_config_test
