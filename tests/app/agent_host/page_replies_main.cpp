// Records what the agent application answers to the requests the page's tests make, so that the
// page's fake server answers with the application's own replies. Each application of the request
// file is built the way the agent host builds it (agent_app_builder, on an empty data directory
// of its own, the offline model) and every request goes through its request dispatcher.
//
//   tv_page_replies <requests.json> <replies.json>
//
// The request file: {"home": H, "apps": [{"name", "portal" (flag), "accounts" ([{username,
// password, record}] of the fake portal), "files" ({path under H: text}), "zips" ({path under H:
// {member name: text}}, packages to import), "market" ({path: index} of a fake market source),
// "steps" ([[key, request], …])}, …], "market_base": M}. H stands for a
// fresh scratch folder of each application: it is replaced by that folder in the requests and the
// folder by H in the replies, so that paths read the same in every run. The replies file: {key:
// {"request": the request as written, "reply": the reply envelope}}. M stands for the market
// source's address the same way. Connectors are never connected (nothing here reaches outside).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/model/memory_key_store.hpp"
#include "agent/office/office_fixtures.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "base/atomic_file.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_market_source.hpp"
#include "fakes/fake_portal_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ah = app::agent_host;
using Json = nlohmann::json;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Runs the steps of one application; false after telling why on stderr.
bool record_app(const Json& spec, const std::string& home, const std::string& market_placeholder, Json& out) {
  const std::string name = spec.value("name", std::string("app"));
  test_support::TempDir dir;
  const fs::path scratch = fs::canonical(dir.path());
  // The application reads the user's home for its defaults: it is the scratch folder here.
  ::setenv("HOME", scratch.c_str(), 1);
  const Json files = spec.value("files", Json::object());
  for (const auto& [path, text] : files.items()) {
    const fs::path file = scratch / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text.get<std::string>();
  }
  const Json zips = spec.value("zips", Json::object());
  for (const auto& [path, members] : zips.items()) {
    office_test::Members entries;
    for (const auto& [name, text] : members.items()) entries.push_back({name, text.get<std::string>()});
    office_test::write_zip(scratch / path, entries);
  }

  base::Runtime runtime{base::Runtime::Options{1, 4}};
  ah::AgentRuntime agent_runtime;
  std::unique_ptr<fakes::FakePortalServer> portal;
  if (spec.value("portal", false)) {
    portal = std::make_unique<fakes::FakePortalServer>(runtime.executor());
    for (const Json& account : spec.value("accounts", Json::array()))
      portal->add_account({account.at("username").get<std::string>(),
                           account.at("password").get<std::string>(), account.at("record").dump()});
  }
  // API keys kept in memory where the host keeps them in the desktop keyring.
  // The market source: its base address stands as `market_base` in requests and replies.
  std::shared_ptr<fakes::FakeMarketSource> market;
  std::string market_base;
  if (spec.contains("market")) {
    market = asio::co_spawn(runtime.executor(), fakes::FakeMarketSource::start(), asio::use_future).get();
    for (const auto& [path, index] : spec.at("market").items()) market->set_index(path, index.dump());
    market_base = market->url("");
  }
  ah::AgentBuildContext context;
  context.runtime = &agent_runtime;
  context.blocking = runtime.blocking_executor();
  context.keys = std::make_shared<agent_test::MemoryKeyStore>();
  context.adjust = [](agent::app::AgentAppConfig& config) {
    config.connect = [](std::shared_ptr<agent::app::McpHub>, std::string) -> asio::awaitable<void> {
      co_return;
    };
    config.start_default_connectors = [](const base::Executor&, std::shared_ptr<agent::app::Market>) {};
  };
  ah::AgentBuildRequest request;
  request.work_dir = scratch / "work";
  request.data_dir = scratch / "agent";
  request.workspace_folder = request.work_dir;  // as a workbench whose working directory names it
  fs::create_directories(request.work_dir);
  if (portal) {
    request.portal_login = true;
    request.portal_base_url = portal->base_url();
  }
  const ah::HostedAgentBuilder build = ah::agent_app_builder(std::move(context));
  auto built = asio::co_spawn(runtime.executor(), build(std::move(request)), asio::use_future).get();
  if (!built) {
    std::cerr << name << ": the build failed: " << built.error().text() << "\n";
    return false;
  }
  const std::shared_ptr<ah::HostedAgent> hosted = std::move(*built);

  bool ok = true;
  for (const Json& step : spec.value("steps", Json::array())) {
    const std::string key = step.at(0).get<std::string>();
    if (out.contains(key)) {
      std::cerr << "the key " << key << " is used twice\n";
      ok = false;
      break;
    }
    std::string text = step.at(1).dump();
    replace_all(text, home, scratch.string());
    replace_all(text, market_placeholder, market_base);
    auto reply =
        asio::co_spawn(runtime.executor(), hosted->dispatch(std::move(text)), asio::use_future).get();
    if (!reply) {
      std::cerr << name << ": " << key << ": the request failed: " << reply.error().text() << "\n";
      ok = false;
      break;
    }
    replace_all(*reply, scratch.string(), home);
    replace_all(*reply, market_base, market_placeholder);
    Json parsed = Json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) {
      std::cerr << name << ": " << key << ": the reply is no JSON: " << *reply << "\n";
      ok = false;
      break;
    }
    out[key] = Json{{"request", step.at(1)}, {"reply", std::move(parsed)}};
  }
  asio::co_spawn(runtime.executor(), hosted->shutdown(), asio::use_future).get();
  agent_runtime.stop();
  if (market) {
    asio::co_spawn(
        runtime.executor(),
        [market]() -> asio::awaitable<void> {
          market->stop();
          co_return;
        },
        asio::use_future)
        .get();
  }
  // A blocking task the application started may still be running on this runtime's workers; it
  // answers into the agent runtime, which must still be there: end the workers first.
  runtime.stop();
  runtime.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tv_page_replies <requests.json> <replies.json>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const Json requests = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (requests.is_discarded() || !requests.is_object()) {
    std::cerr << argv[1] << ": not a JSON object\n";
    return 1;
  }
  const std::string home = requests.value("home", std::string("/home/u"));
  const std::string market_base = requests.value("market_base", std::string("http://market.test"));
  Json out = Json::object();
  for (const Json& app : requests.value("apps", Json::array()))
    if (!record_app(app, home, market_base, out)) return 1;
  const std::string text = out.dump(1);
  if (auto written = base::write_atomic(argv[2], base::as_bytes(text)); !written) {
    std::cerr << argv[2] << ": " << written.error().text() << "\n";
    return 1;
  }
  return 0;
}
