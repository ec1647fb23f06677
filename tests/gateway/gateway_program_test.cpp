// The gateway program itself, run on hand-written configurations against the fake home node and
// a scripted upstream: its refusals of bad configurations, its directory entry, plain and
// streamed answers, the grant table, the concurrency limit, the daily budget, time-outs, answers
// too large for a frame, and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async_queue.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_home_node.hpp"
#include "fakes/fake_provider.hpp"
#include "gateway/gateway_serve.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh_client/mesh_connect.hpp"
#include "mesh_client/model_infer.hpp"
#include "mesh_client/rpc_call.hpp"
#include "p2p/endpoint_bind.hpp"
#include "p2p/loopback_harness.hpp"
#include "p2p/node_address.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace gateway_program_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The name is written into the configuration as key_env and set in the program's environment, so
// both must come from this constant. The value is distinctive enough to be searched for in the
// log.
constexpr const char* kKeyVariable = "VX_LLM_KEY_PROGTEST";
constexpr const char* kKey = "sk-program-test";

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Escapes quotes and backslashes, which is enough for paths and one-line JSON; a line break in the
// text would not be escaped.
std::string toml_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A whole chat completion whose usage totals `total`.
std::string completion_with_usage(const std::string& content, int total) {
  Json body = Json::parse(fakes::chat_completion_json(content));
  // This is the number the gateway charges to its daily budget.
  body["usage"]["total_tokens"] = total;
  return body.dump();
}

// Members are destroyed in reverse order, so the client goes before the endpoint its connection
// was opened on.
struct Caller {
  p2p::Endpoint endpoint;
  mesh_client::MeshClient client;
};

// Runs the gateway as a real child process, while the home node, the upstream and the callers live
// in this process on `runtime`. The test thread drives them through run() and watches the program
// through what the node and the upstream received, its log and its exit status.
class GatewayProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    node = run(fakes::FakeHomeNode::start(p2p_test::test_key(1)));
    upstream = run(fakes::FakeChatServer::start());
    // The default answer in two pieces: a streamed call sees both, a plain call gets "pong".
    upstream->script({"po", "ng"});
  }

  // The program goes first, so it cannot call into fakes that are shutting down. The runtime goes
  // last, because run(node->stop()) still needs its threads.
  void TearDown() override {
    if (program) {
      (void)program->kill_group();
      (void)program->wait();
    }
    for (auto& c : callers) c->client.connection.close(0, "done");
    callers.clear();
    run(node->stop());
    upstream->stop();
    runtime.stop();
    runtime.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the coroutine ends, so call it from the test thread and not
    // from a coroutine on the runtime. An exception thrown in the task is thrown again here.
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  // gateway.toml with the fake node as home and the fake upstream as backend.
  std::string config(const std::string& policy, const std::string& home = {}) {
    // An explicit `home` replaces the node's address and is escaped by toml_quoted like the
    // address itself.
    const std::string address = home.empty() ? p2p::node_address_to_json(node->address()) : home;
    // The text begins with top-level keys and ends inside [policy]. A test can therefore put
    // further top-level lines in front of it, as the avatar test does, while `policy` supplies the
    // lines of the last table.
    return "home_node = " + toml_quoted(address) + "\ndisplay_name = \"Program Model\"\nseed_file = " +
           toml_quoted((dir.path() / "seed.hex").string()) +
           "\nmode = \"lan\"\navatar_url = \"\"\nbio = \"a bio\"\nstatus_text = \"\"\nlocale = \"zh-CN\"\n"
           "metering = \"request\"\nbilling = \"free\"\nprice_label = \"0\"\n\n[[backends]]\nid = \"main\"\n"
           "provider = \"openai\"\nbase_url = " +
           toml_quoted(upstream->base_url()) + "\nkey_env = \"" + kKeyVariable +
           "\"\nmodels = [\"m1\", \"m2\"]\n\n[policy]\n" + policy;
  }

  // Writes the files and starts the program with `env` on top of the key.
  void spawn(const std::string& config_text,
             std::vector<std::pair<std::string, std::string>> env = {{kKeyVariable, kKey}},
             std::vector<std::string> argv = {}) {
    // Written again for each start, because a gateway that has read its seed removes the file.
    std::ofstream(dir.path() / "seed.hex", std::ios::trunc) << base::hex_encode(model.seed().view());
    std::ofstream(dir.path() / "gateway.toml", std::ios::trunc) << config_text;
    base::SpawnOptions options;
    options.argv = argv.empty() ? std::vector<std::string>{TV_GATEWAY, "serve", "--config",
                                                           (dir.path() / "gateway.toml").string()}
                                : argv;
    options.env = std::move(env);
    // Drops a value inherited from the shell running the tests, so a start with an empty `env`
    // really has no key.
    options.env_remove = {kKeyVariable};
    // Opened for appending, so output of successive starts piles up. A test that compares the
    // whole log must remove the file before it spawns.
    auto log = base::OutputLog::open_append(dir.path() / "gateway.log");
    ASSERT_TRUE(log);
    // Standard output and standard error go to the same file through separate handles. Both
    // handles are locals here, so the pointers in `options` must not be used after this function.
    auto err = log->duplicate();
    ASSERT_TRUE(err);
    options.stdout_mode = base::StdioMode::Log;
    options.stderr_mode = base::StdioMode::Log;
    options.stdout_log = &*log;
    options.stderr_log = &*err;
    auto child = base::ChildProcess::spawn(options);
    // A failed ASSERT leaves this function but not the test. `program` then stays empty, which is
    // why callers check it before they wait on it.
    ASSERT_TRUE(child) << child.error().message;
    program.emplace(std::move(*child));
  }

  // Starts the program and waits until the node has its directory entry.
  void start(const std::string& policy) {
    spawn(config(policy));
    // On a time-out the log is printed, as it is the best hint why the program did not register.
    ASSERT_TRUE(registered()) << read_text(dir.path() / "gateway.log");
  }

  // Looks through all commands the node has received so far and returns at the first registration;
  // 90 s is merely the point at which it gives up. It cannot tell a second registration from the
  // first, so tests that start the program again count registrations instead.
  bool registered() {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& c : node->received_commands())
        if (c.method() == "directory.register") return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // `key` picks the caller's identity, so different numbers give different node ids. The returned
  // reference stays valid when more callers are added, because the vector holds pointers. A failed
  // bind or connect is thrown inside the coroutine and comes out of run() in the test.
  Caller& caller(std::uint8_t key) {
    callers.push_back(run([&]() -> asio::awaitable<std::unique_ptr<Caller>> {
      std::vector<std::string> alpns(1, std::string(p2p::kMeshAlpn));
      p2p::EndpointConfig endpoint_config{p2p_test::test_key(key), alpns, p2p::mesh_transport_settings(), {}};
      auto endpoint = co_await p2p::Endpoint::bind(std::move(endpoint_config));
      if (!endpoint) throw std::runtime_error(endpoint.error().message);
      auto client = co_await mesh_client::mesh_connect(*endpoint, node->address());
      if (!client) throw std::runtime_error(mesh_client::fmt_call_error(client.error()));
      co_return std::make_unique<Caller>(Caller{std::move(*endpoint), std::move(*client)});
    }()));
    return *callers.back();
  }

  // The result has two levels: an empty CallResult means the call itself failed, while a refusal
  // by the gateway is a result whose ok() is false and whose error() holds the text.
  mesh_client::CallResult<mesh::CommandResult> infer(Caller& from, const Json& body,
                                                     std::optional<mesh::Grant> grant = std::nullopt,
                                                     std::chrono::milliseconds timeout = 20s) {
    return run(mesh_client::rpc_model_infer(from.client, model.public_key(), base::to_bytes(body.dump()),
                                            std::move(grant), timeout));
  }

  // The default model name is not among the configured ones, so a plain ask() also exercises the
  // fallback to the first model.
  static Json ask(bool stream = false, const std::string& model_name = "nope") {
    return {{"model", model_name},
            {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
            {"stream", stream}};
  }

  // Declared first and so destroyed last, after the objects below that run on it.
  base::Runtime runtime{base::Runtime::Options{2, 2}};
  test_support::TempDir dir;
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeChatServer> upstream;
  const crypto::Ed25519KeyPair model = p2p_test::test_key(21);
  std::optional<base::ChildProcess> program;
  std::vector<std::unique_ptr<Caller>> callers;
};

TEST_F(GatewayProgramTest, BadStartsEndAtOnceWithCodeTwoAndOneLine) {
  struct Case {
    const char* name;
    std::function<void(GatewayProgramTest&)> start;
    std::string line;
  };
  // The "arguments" row replaces argv and never names the configuration. The "home node" row fails
  // because the fixture's mode is lan, which needs a full address. The "key" row passes an empty
  // environment over a good configuration.
  const Case cases[] = {
      {"arguments",
       [](GatewayProgramTest& t) {
         t.spawn("", {{kKeyVariable, kKey}}, {TV_GATEWAY, "serve"});
       },
       "vx-llm-dovureza: usage: vx-llm-dovureza serve --config <gateway.toml>"},
      {"home node", [](GatewayProgramTest& t) { t.spawn(t.config("", "{\\\"id\\\":\\\"ab\\\"}")); },
       "vx-llm-dovureza: gateway.toml: `home_node` must be a node address (JSON) in the lan mode"},
      {"key", [](GatewayProgramTest& t) { t.spawn(t.config(""), {}); },
       std::string("vx-llm-dovureza: the upstream key variable ") + kKeyVariable + " is not set"},
  };
  for (const Case& c : cases) {
    // The log is appended to, and each row compares the whole file, so the line of the previous
    // row must go first.
    fs::remove(dir.path() / "gateway.log");
    c.start(*this);
    ASSERT_TRUE(program) << c.name;
    // The application gives it 400 ms; a loaded test machine may take longer to start it.
    auto status = program->wait_for(90s);
    // The outer value is empty when waiting failed, the inner one while the process is still
    // running; both are needed before the exit status can be read.
    ASSERT_TRUE(status && *status) << c.name << ": still running";
    EXPECT_EQ((*status)->code, 2) << c.name;
    EXPECT_EQ(read_text(dir.path() / "gateway.log"), c.line + "\n") << c.name;
    // Otherwise a failed spawn in the next row would leave the old child in place and be taken for
    // a started one.
    program.reset();
  }
  // A seed file that is not there.
  std::string text = config("");
  const std::string seed = (dir.path() / "seed.hex").string();
  // Swaps the path inside the finished text, so everything else in the configuration stays valid
  // and the missing seed is what ends the start.
  text.replace(text.find(seed), seed.size(), (dir.path() / "missing.hex").string());
  spawn(text);
  auto status = program->wait_for(90s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 2);
}

// The program's configuration, its seed file and its avatar file are read only as regular files:
// where a FIFO, a link to a device, a folder or a socket stands, the configuration and the seed
// end the start at once with code 2 and the cause, and the avatar is the configured address.
TEST_F(GatewayProgramTest, FilesThatAreNoFilesNeitherHoldNorFeedTheProgram) {
  // Checks a start that must end by itself, then clears `program` for the next one. The whole log
  // is compared, so a second line would fail it too.
  const auto ended = [this](const std::string& what, const std::string& line) {
    ASSERT_TRUE(program) << what;
    // A hang guard only: the refusal comes at once.
    auto status = program->wait_for(90s);
    ASSERT_TRUE(status && *status) << what << ": still running";
    EXPECT_EQ((*status)->code, 2) << what;
    EXPECT_EQ(read_text(dir.path() / "gateway.log"), line + "\n") << what;
    program.reset();
  };
  // The avatar of the next registration after the `seen` ones; nothing when none comes.
  const auto registrations = [this]() {
    std::vector<mesh::Command> out;
    for (auto& c : node->received_commands())
      if (c.method() == "directory.register") out.push_back(std::move(c));
    return out;
  };
  // `seen` is the number of registrations counted before the start: with 1 seen, it waits for the
  // second. It returns nothing on a time-out or when the entity or its profile cannot be decoded,
  // which keeps these failures apart from an avatar that is the empty string.
  const auto avatar_registered = [&](std::size_t seen) {
    std::optional<std::string> avatar;
    const auto until = std::chrono::steady_clock::now() + 90s;  // a hang guard
    std::vector<mesh::Command> now = registrations();
    while (now.size() <= seen && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      now = registrations();
    }
    if (now.size() <= seen) return avatar;
    mesh::Entity entity;
    // The parameter of directory.register is a serialized Entity, and the profile is packed inside
    // it a second time.
    if (!entity.ParseFromString(now.back().params().value())) return avatar;
    auto profile = mesh::unpack_payload<mesh::InferenceProfile>(entity.profile(), "model.llm");
    if (profile) avatar = profile->avatar_url();
    return avatar;
  };
  int n = 0;
  for (const auto kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    // Each kind gets its own folder (odd0, odd1 and so on), so what one round plants does not
    // stand in the way of the next.
    const fs::path odd = dir.path() / ("odd" + std::to_string(n++));
    fs::remove(dir.path() / "gateway.log");
    ASSERT_TRUE(test_support::plant_not_a_file(odd / "gateway.toml", kind));
    // spawn() still writes a regular gateway.toml in `dir`; the argv given here points the program
    // at the planted one instead.
    spawn(config(""), {{kKeyVariable, kKey}},
          {TV_GATEWAY, "serve", "--config", (odd / "gateway.toml").string()});
    ended("the configuration",
          "vx-llm-dovureza: cannot read " + (odd / "gateway.toml").string() + ": 不是普通文件：gateway.toml");

    fs::remove(dir.path() / "gateway.log");
    ASSERT_TRUE(test_support::plant_not_a_file(odd / "seed.hex", kind));
    std::string text = config("");
    const std::string seed = (dir.path() / "seed.hex").string();
    // The configuration is a regular file again and names the planted seed, so the start gets past
    // the first check and fails at the second.
    text.replace(text.find(seed), seed.size(), (odd / "seed.hex").string());
    spawn(text);
    ended("the seed", "vx-llm-dovureza: cannot read the seed file " + (odd / "seed.hex").string() +
                          ": 不是普通文件：seed.hex");

    fs::remove(dir.path() / "gateway.log");
    ASSERT_TRUE(test_support::plant_not_a_file(odd / "avatar.uri", kind));
    // Counted before the start: counted afterwards, a quick registration would already be included
    // and the wait would run to its deadline.
    const std::size_t seen = registrations().size();
    // avatar_file is a top-level key and so goes in front. The configuration's avatar_url is
    // empty, hence the expected "" when the file is not taken.
    spawn("avatar_file = " + toml_quoted((odd / "avatar.uri").string()) + "\n" + config(""));
    EXPECT_EQ(avatar_registered(seen), "") << read_text(dir.path() / "gateway.log");
    (void)program->kill_group();
    (void)program->wait();
    // Unlike the two starts above, this one goes on serving, so it is killed and waited for before
    // the next kind.
    program.reset();
  }
  // A regular avatar file is what the profile carries.
  test_support::write_file(dir.path() / "avatar.uri", "data:image/png;base64,AAAA");
  const std::size_t seen = registrations().size();
  spawn("avatar_file = " + toml_quoted((dir.path() / "avatar.uri").string()) + "\n" + config(""));
  // The file's text is carried over unchanged and wins over the empty avatar_url.
  EXPECT_EQ(avatar_registered(seen), "data:image/png;base64,AAAA") << read_text(dir.path() / "gateway.log");
}

TEST_F(GatewayProgramTest, RegistersAndAnswersPlainAndStreamed) {
  start("require_grant = false\nmax_concurrent = 2\ndaily_token_budget = 2000000\n");
  mesh::Entity entity;
  // start() has already seen a registration, so at least one is found; if there are several, the
  // last one is kept.
  for (const auto& c : node->received_commands()) {
    if (c.method() == "directory.register") {
      ASSERT_TRUE(entity.ParseFromString(c.params().value()));
    }
  }
  // The id is the raw bytes of the public key held as text, not its hex form.
  EXPECT_EQ(entity.entity_id(), base::as_text(model.public_key()));
  EXPECT_EQ(entity.kind(), "model.llm");
  EXPECT_EQ(entity.display_name(), "Program Model");
  // The attribute names the first configured model, while the profile further down lists both.
  EXPECT_EQ(*mesh::find_entry(entity.attributes(), "model"), "m1");
  EXPECT_EQ(*mesh::find_entry(entity.attributes(), "provider"), "openai");
  EXPECT_EQ(*mesh::find_entry(entity.attributes(), "metering"), "request");
  EXPECT_EQ(*mesh::find_entry(entity.attributes(), "billing"), "free");
  EXPECT_EQ(*mesh::find_entry(entity.attributes(), "price"), "0");
  auto profile = mesh::unpack_payload<mesh::InferenceProfile>(entity.profile(), "model.llm");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->models_size(), 2);
  EXPECT_EQ(profile->concurrency(), 2u);
  EXPECT_EQ(profile->bio(), "a bio");
  EXPECT_EQ(profile->locale(), "zh-CN");

  // Anyone may call without a grant; an unknown model becomes the first one.
  Caller& anyone = caller(30);
  auto plain = infer(anyone, ask());
  ASSERT_TRUE(plain) << mesh_client::fmt_call_error(plain.error());
  ASSERT_TRUE(plain->ok()) << plain->error();
  EXPECT_TRUE(plain->done());
  EXPECT_EQ(plain->seq(), 1u);
  // The upstream's body reaches the caller byte for byte.
  EXPECT_EQ(plain->result().value(), fakes::chat_completion_json("pong"));
  const auto requests = upstream->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // The caller asked for "nope"; the gateway replaced it with the first configured model before
  // calling the upstream.
  EXPECT_EQ(Json::parse(requests[0].body)["model"], "m1");
  EXPECT_EQ(Json::parse(requests[0].body)["stream"], false);

  const auto answers = run([&]() -> asio::awaitable<std::vector<mesh::CommandResult>> {
    std::vector<mesh::CommandResult> out;
    auto stream = co_await mesh_client::rpc_model_infer_stream(
        anyone.client, model.public_key(), base::to_bytes(ask(true, "m2").dump()), std::nullopt, 20s);
    // If the stream does not open, the list stays empty and the size check below fails the test.
    if (!stream) co_return out;
    while (auto next = co_await mesh_client::next_result(*stream)) out.push_back(std::move(*next));
    co_return out;
  }());
  // Two pieces, "po" and "ng", give two delta answers and then a closing one. They are numbered 1,
  // 2 and 3, and the third alone is marked done.
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(answers[i].ok());
    EXPECT_EQ(answers[i].seq(), i + 1);
    EXPECT_EQ(answers[i].done(), i == 2);
  }
  EXPECT_EQ(answers[0].result().value(), R"({"delta":"po"})");
  EXPECT_EQ(answers[1].result().value(), R"({"delta":"ng"})");
  const Json final_answer = Json::parse(answers[2].result().value());
  EXPECT_EQ(final_answer["model"], "m2");
  // The closing answer is a whole completion whose content joins the deltas: "po" + "ng".
  EXPECT_EQ(final_answer["choices"][0]["message"]["content"], "pong");
  EXPECT_EQ(Json::parse(upstream->requests()[1].body)["model"], "m2");

  // Nothing of the key or the texts reaches the log.
  const std::string log = read_text(dir.path() / "gateway.log");
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(log.find("pong"), std::string::npos);
  EXPECT_EQ(log.find(base::hex_encode(model.seed().view())), std::string::npos);
  // Shows that the log was really written, so the searches above did not succeed merely because it
  // was empty.
  EXPECT_NE(log.find("status=ok"), std::string::npos);
}

// The identity seed once stayed in seed.hex, in clear, for the gateway's whole life. The gateway
// removes the file as soon as it has read the seed; once it serves, the seed is on no disk.
TEST_F(GatewayProgramTest, TheSeedFileIsGoneOnceTheGatewayServes) {
  start("require_grant = false\nmax_concurrent = 1\ndaily_token_budget = 2000000\n");
  EXPECT_FALSE(fs::exists(dir.path() / "seed.hex"));
  // Searches each file left in the folder, the configuration and the log included, for the seed's
  // hex form, so a copy under another name would also be found.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(read_text(entry.path()).find(base::hex_encode(model.seed().view())), std::string::npos)
        << entry.path();
}

TEST_F(GatewayProgramTest, GrantTable) {
  start("require_grant = true\nmax_concurrent = 4\n");
  Caller& holder = caller(30);
  const p2p::NodeId holder_id = holder.client.self_id;
  const auto other = p2p_test::test_key(31);
  // The program is a separate process with its own clock, so the times are set around the real
  // one, with a margin of 10 s on the expired side.
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // Changed after signing to a time still ahead, so nothing but the signature can refuse it.
  mesh::Grant tampered = mesh::issue_grant(model, holder_id, "model.infer", "model.llm", 0, {});
  tampered.set_expires(now + 3600);
  struct Case {
    const char* name;
    std::optional<mesh::Grant> grant;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"none", std::nullopt, "denied: grant required"},
      {"no expiry", mesh::issue_grant(model, holder_id, "model.infer", "model.llm", 0, {}), ""},
      {"later", mesh::issue_grant(model, holder_id, "model.infer", "model.llm", now + 3600, {}), ""},
      {"expired", mesh::issue_grant(model, holder_id, "model.infer", "model.llm", now - 10, {}),
       "denied: grant expired"},
      {"someone else's", mesh::issue_grant(model, other.public_key(), "model.infer", "model.llm", 0, {}),
       "denied: grant audience mismatch"},
      {"other issuer", mesh::issue_grant(other, holder_id, "model.infer", "model.llm", 0, {}),
       "denied: grant invalid"},
      {"other action", mesh::issue_grant(model, holder_id, "blob.get", "model.llm", 0, {}),
       "denied: grant invalid"},
      {"tampered", tampered, "denied: grant invalid"},
  };
  for (const Case& c : cases) {
    // A refused grant still arrives as a finished answer from the gateway, not as a failed call,
    // so the outer result must hold in each row.
    auto answer = infer(holder, ask(), c.grant);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->ok(), c.error.empty()) << c.name;
    EXPECT_EQ(answer->error(), c.error) << c.name;
    EXPECT_TRUE(answer->done()) << c.name;
  }
  // The "no expiry" and "later" rows are the two admitted ones. A count of 2 shows that the
  // refused calls ended before the upstream was asked.
  EXPECT_EQ(upstream->requests().size(), 2u);
}

TEST_F(GatewayProgramTest, OneUpstreamCallAtATimeAndBothAnswered) {
  start("require_grant = false\nmax_concurrent = 1\n");
  for (int i = 0; i < 2; ++i) {
    // One scripted answer for each call; each holds its request for 400 ms.
    upstream->answer(fakes::ScriptedAnswer().pause(400ms).bytes(
        fakes::http_whole(200, "application/json", fakes::chat_completion_json("slow"))));
  }
  // Two identities, so the test shows that the limit is shared by callers and not counted for each
  // of them.
  Caller& first = caller(30);
  Caller& second = caller(32);
  // Both calls are started before either is waited for; infer() would block until the first was
  // answered and hide the overlap.
  auto a = asio::co_spawn(runtime.executor(),
                          mesh_client::rpc_model_infer(first.client, model.public_key(),
                                                       base::to_bytes(ask().dump()), std::nullopt, 20s),
                          asio::use_future);
  auto b = asio::co_spawn(runtime.executor(),
                          mesh_client::rpc_model_infer(second.client, model.public_key(),
                                                       base::to_bytes(ask().dump()), std::nullopt, 20s),
                          asio::use_future);
  const auto ra = a.get();
  const auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(ra->ok()) << ra->error();
  EXPECT_TRUE(rb->ok()) << rb->error();
  const auto requests = upstream->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request reached the upstream only once the first answer (400 ms) was over.
  EXPECT_GE(requests[1].at - requests[0].at, 390ms);
}

TEST_F(GatewayProgramTest, BudgetTimeOutAndOversizedAnswers) {
  start("require_grant = false\nmax_concurrent = 1\ndaily_token_budget = 10\n");
  Caller& from = caller(30);
  upstream->answer(fakes::ScriptedAnswer().bytes(
      fakes::http_whole(200, "application/json", completion_with_usage("counted", 12))));
  // The first call is answered although it costs 12 of a budget of 10: the cost is known only from
  // the usage in the answer. The next call then finds 12 spent and is refused.
  auto counted = infer(from, ask());
  ASSERT_TRUE(counted && counted->ok());
  auto refused = infer(from, ask());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok());
  EXPECT_EQ(refused->error(), "quota: daily token budget exhausted");
  // Still the one request of the counted call, so the refusal came before the upstream was asked.
  EXPECT_EQ(upstream->requests().size(), 1u);
}

TEST_F(GatewayProgramTest, SlowAndOversizedUpstreamAnswersFail) {
  start("require_grant = false\nmax_concurrent = 1\n");
  Caller& from = caller(30);
  upstream->answer(fakes::ScriptedAnswer().hang());
  // The caller's time-out also bounds the gateway's upstream call, as the 300 ms in its text
  // shows. The first check requires that this answer arrives instead of the call failing on the
  // caller's side.
  auto slow = infer(from, ask(), std::nullopt, 300ms);
  ASSERT_TRUE(slow) << mesh_client::fmt_call_error(slow.error());
  EXPECT_FALSE(slow->ok());
  EXPECT_EQ(slow->error(), "upstream timed out after 300 ms");

  // The content alone is 4,300,000 characters, which is more than one frame carries. The gateway
  // must send a short failure in place of the answer and keep the connection usable for the next
  // call.
  upstream->answer(fakes::ScriptedAnswer().bytes(
      fakes::http_whole(200, "application/json", completion_with_usage(std::string(4300000, 'x'), 1))));
  auto large = infer(from, ask());
  ASSERT_TRUE(large) << mesh_client::fmt_call_error(large.error()) << read_text(dir.path() / "gateway.log");
  EXPECT_FALSE(large->ok());
  EXPECT_EQ(large->error(), "upstream answer too large");
  EXPECT_EQ(large->seq(), 1u) << "the failure takes the number of the answer it replaces";

  upstream->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(401, "application/json", "")));
  // A streamed request that meets a plain error status must end as a failure too. The body is
  // empty, so nothing follows the colon in the expected text.
  auto unauthorized = infer(from, ask(true));
  ASSERT_TRUE(unauthorized);
  EXPECT_FALSE(unauthorized->ok());
  EXPECT_EQ(unauthorized->error(), "上游 HTTP 401 Unauthorized: ");
}

// Whether the node has had the model's bye, waited for a while: the node reads it on its own
// thread, and may do so after the program has gone.
bool said_bye(const fakes::FakeHomeNode& node, const p2p::NodeId& model) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The frames are searched before the deadline is tested, so there is a last look after the final
  // sleep.
  for (;;) {
    for (const auto& frame : node.received())
      if (frame.kind() == mesh::GramKind::Bye && frame.sender() == base::as_text(model)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The node counts the model registered once it has the call; a SIGTERM then, before the answer
// reached the program, still says bye.
TEST_F(GatewayProgramTest, SigtermSaysByeAndExitsZero) {
  start("require_grant = false\n");
  // start() returns as soon as the node has the registration call, which is what lets the signal
  // arrive that early.
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  auto status = program->wait_for(90s);
  ASSERT_TRUE(status && *status);
  // success() would be false for a process killed by the signal, so this shows that the program
  // handled SIGTERM and ended by itself.
  EXPECT_TRUE((*status)->success()) << base::exit_status_text(**status);
  EXPECT_TRUE(said_bye(*node, model.public_key()));
}

// In this process, so that the bound of pushed calls can be set: the gateway's connection renews
// itself under the calls it serves, registered again on the new one, and says bye on the old one.
asio::awaitable<void> serve_until(std::shared_ptr<gateway::Gateway> served, base::QueueReceiver<int> stop) {
  using namespace asio::experimental::awaitable_operators;
  // `||` ends when either side does and cancels the other, so one value in the stop queue
  // interrupts run(). The goodbye comes after that, when run() is no longer at work.
  co_await (served->run() || stop.next());
  co_await served->leave();
}

// The registration the node took but never answered: a stop then says bye on that connection.
TEST_F(GatewayProgramTest, AStopWhileTheRegistrationIsUnansweredSaysBye) {
  node->on("directory.register",
           [](const mesh::Gram&, const mesh::Command&) { return fakes::FakeReply::silent(); });
  auto parsed = gateway::parse_gateway_config(config("require_grant = false\n"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The key is handed over directly, so these tests need neither the environment variable nor a
  // child process.
  auto service = std::make_shared<gateway::InferService>(runtime.executor(), std::move(*parsed), kKey);
  service->self = model.public_key();
  auto served = std::make_shared<gateway::Gateway>(service, model.seed(), gateway::ServeTimings{});
  auto [stop_tx, stop_rx] = base::make_queue<int>(runtime.executor());
  // The coroutine holds its own shared_ptr, so the gateway lives until serve_until() has finished.
  auto done = asio::co_spawn(runtime.executor(), serve_until(served, std::move(stop_rx)), asio::use_future);
  // The node records the command even though it stays silent, so this returns while the gateway is
  // still waiting for its reply.
  ASSERT_TRUE(registered());
  (void)stop_tx.push(1);
  // Waits until leave() is over, so nothing of the gateway still runs when the fixture is torn
  // down, and throws again whatever the coroutine threw.
  done.get();
  EXPECT_TRUE(said_bye(*node, model.public_key()));
}

TEST_F(GatewayProgramTest, PastItsBoundOfPushedCallsTheConnectionRenewsAndEveryCallIsAnswered) {
  auto parsed = gateway::parse_gateway_config(config("require_grant = false\nmax_concurrent = 4\n"));
  ASSERT_TRUE(parsed) << parsed.error().message;
  auto service = std::make_shared<gateway::InferService>(runtime.executor(), std::move(*parsed), kKey);
  service->self = model.public_key();
  gateway::ServeTimings timings;
  // Lowered so that three calls reach the bound.
  timings.renewal.pushed_streams = 3;
  auto served = std::make_shared<gateway::Gateway>(service, model.seed(), timings);
  auto [stop_tx, stop_rx] = base::make_queue<int>(runtime.executor());
  auto done = asio::co_spawn(runtime.executor(), serve_until(served, std::move(stop_rx)), asio::use_future);
  ASSERT_TRUE(registered());

  Caller& from = caller(30);
  for (int i = 0; i < 3; ++i) {
    auto answer = infer(from, ask());
    ASSERT_TRUE(answer && answer->ok()) << i;
  }
  // The third pushed call started the renewal; the old connection goes once it is done.
  const p2p::CloseReason closed = run(node->next_client_close());
  // The old connection must be closed by the gateway with its own reason, not lost through an
  // error.
  EXPECT_EQ(closed.reason, "bye");
  // These calls come after the old connection has gone, so they can be answered only over the new
  // one.
  for (int i = 0; i < 2; ++i) {
    auto answer = infer(from, ask());
    ASSERT_TRUE(answer && answer->ok()) << i;
  }
  int registrations = 0;
  for (const auto& frame : node->received()) {
    // The caller's own requests reach the node as well, so frames are first narrowed to requests
    // sent by the model.
    if (frame.sender() != base::as_text(model.public_key()) || frame.kind() != mesh::GramKind::RpcRequest)
      continue;
    auto command = mesh::decode_command(base::as_bytes(frame.payload().value()));
    // Adds 1 for a registration and 0 for another method or a frame that does not decode.
    registrations += command && command->method() == "directory.register";
  }
  // One registration on the first connection and one on its replacement; a third would mean that
  // the connection was renewed again.
  EXPECT_EQ(registrations, 2);
  // 3 calls before the renewal and 2 after it, each passed on exactly once.
  EXPECT_EQ(upstream->requests().size(), 5u);
  (void)stop_tx.push(1);
  done.get();
}

}  // namespace gateway_program_test
