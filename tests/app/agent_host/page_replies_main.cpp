// Records what the agent application answers to the requests the page's tests make, so that the
// page's fake server answers with the application's own replies. Each application of the request
// file is built the way the agent host builds it (agent_app_builder, on an empty data directory
// of its own, the offline model) and every request goes through its request dispatcher.
//
//   tv_page_replies <requests.json> <replies.json>
//
// The request file: {"home": H, "apps": [{"name", "portal" (flag), "accounts" ([{username,
// password, record}] of the fake portal), "files" ({path under H: text, or {"repeat": text,
// "bytes": N}: the text repeated to exactly N bytes, for a file too large to write out}), "zips"
// ({path under H: {member name: text}}, packages to import), "market" ({path: index} of a fake
// market source), "market_failing" ({path: [status, text]}: paths of that source that answer a GET
// or a POST with that status, as a remote connector's failing server; status 0: a 200 whose body,
// the text, is cut short), "untrusted_https" (true: an
// HTTPS server whose certificate comes from a CA the application does not trust; its address,
// "https://localhost:<port>", stands as "https://untrusted.test" in requests and replies;
// "https://plain.test" stands for the market source's address spoken to over TLS, which it does not
// speak), "model" ({"tool_calls": [{id, name,
// arguments}], "text": [pieces]}: the fake chat server as the workbench's model, asking for the calls one
// answer each, then answering the text), "programs"
// ({name: script text}: stand-ins put first on PATH, such as the desktop's xdg-open; with them
// the application gets the host's own file manager layer, which runs them), "keys"
// ({"unavailable": cause}: the key store cannot be read and says that cause, as a locked or silent
// keyring does), "steps" ([[key, request, options?], …])}, …], "market_base": M}. A step's options:
// "background" (true: the request is started and its reply recorded when a later step names it in "after"),
// "after" (the key of a background step to finish first), "until" (a member of the reply's data:
// the request is sent again until it holds a non-empty list; with "until_size" N, one of N or more),
// "until_event" (an event kind: the request is sent again until its data's "events" hold one of that kind, as
// a log that the application appends to just after it files a wait), "request_id_of" (the key of a recorded
// list of pending waits: the request takes the first one's request id), "session_id_of" and "call_id_of" (the
// same for the first one's session id and call id, as the approval of a sub-agent is answered under its
// sub-task's session and its call's own id; "pending_at" N: the N-th wait's, counted from 0, instead of the
// first one's), "id_of" ([key, member]: the request's "id" is the "id" of that member of the recorded data of
// `key`, or of the data itself when the member is "", for the ids the application makes anew in each run,
// such as a registered workspace's or a new provider's), "digest_of" (the key of a recorded market listing:
// an install request takes, and is recorded with, the "expected_digest" that listing gave its entry; of a
// recorded package preview: the digest it gave), "take" ({place in the request: [key, place in that key's
// recorded data]}, both JSON pointers: the request takes, and is recorded with, that value, as the page
// sends a digest a listing gave it), "write" ({path under H: text}: written before the request, as the
// user's edit of a file between two steps), "login_link" ({"of": the key of a recorded reply whose
// data's "authorization_url" carries a browser log-in's state, "link": the call-back link without it,
// "status": a connector status}: after "write", the link with that state is handed to the application
// as the desktop hands it over, and the step waits for the first "mcp_status_changed" event of that
// status, recorded as the step's "event": the envelope the page's subscription carries), "reopen"
// (true: the application is shut down and
// built again on the same data directory before the request, as after a restart; no background step may still
// run unless "cut" is true: then the restart cuts them, as the end of the process would, and they are not
// recorded). H stands for a fresh scratch folder of each application: it is replaced by that folder in the
// requests and the folder by H in the replies, so that paths read the same in every run. The replies file:
// {key:
// {"request": the request as written, "reply": the reply envelope}}. M stands for the market
// source's address the same way. Connectors are connected only by an `mcp_connect` step (a
// connector's program may be pointed at the fake market source, which answers 404 to the rest).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/model/memory_key_store.hpp"
#include "agent/office/office_fixtures.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "app/agent_host/desktop_services.hpp"
#include "base/atomic_file.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_https_server.hpp"
#include "fakes/fake_market_source.hpp"
#include "fakes/fake_portal_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ah = app::agent_host;
using Json = nlohmann::json;

// Where the server of "untrusted_https" stands in requests and replies.
const std::string kUntrustedPlaceholder = "https://untrusted.test";
// The market source's plain HTTP address with "https": a server that answers a TLS handshake with
// plain HTTP.
const std::string kPlainAsTlsPlaceholder = "https://plain.test";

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
    if (text.is_string()) {
      std::ofstream(file) << text.get<std::string>();
      continue;
    }
    const std::string piece = text.at("repeat").get<std::string>();
    const std::size_t bytes = text.at("bytes").get<std::size_t>();
    std::string content;
    content.reserve(bytes + piece.size());
    while (!piece.empty() && content.size() < bytes) content += piece;
    content.resize(bytes);
    std::ofstream(file, std::ios::binary) << content;
  }
  const Json zips = spec.value("zips", Json::object());
  for (const auto& [path, members] : zips.items()) {
    office_test::Members entries;
    for (const auto& [name, text] : members.items()) entries.push_back({name, text.get<std::string>()});
    office_test::write_zip(scratch / path, entries);
  }

  // Stand-ins of desktop programs, found first on PATH while this application runs.
  const Json programs = spec.value("programs", Json::object());
  const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!programs.empty()) {
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    for (const auto& [program, text] : programs.items()) {
      std::ofstream(bin / program) << text.get<std::string>();
      fs::permissions(bin / program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    ::setenv("PATH", (bin.string() + ":" + path_before).c_str(), 1);
  }
  struct RestorePath {
    std::string before;
    ~RestorePath() { ::setenv("PATH", before.c_str(), 1); }
  } restore_path{path_before};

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
    const Json failing = spec.value("market_failing", Json::object());
    for (const auto& [path, failure] : failing.items())
      market->set_failure(path, failure.at(0).get<unsigned>(), failure.at(1).get<std::string>());
    market_base = market->url("");
  }
  const std::string plain_as_tls =
      market_base.starts_with("http://") ? "https://" + market_base.substr(7) : "";
  // A server the application refuses at its TLS handshake: its CA is trusted nowhere.
  std::unique_ptr<fakes::FakeHttpsServer> untrusted;
  std::string untrusted_base;
  test_support::TempDir untrusted_dir;
  if (spec.value("untrusted_https", false)) {
    untrusted = fakes::FakeHttpsServer::start(untrusted_dir.path());
    untrusted_base = untrusted->base_url();
  }
  // The workbench's model: the fake chat server asks for the scripted calls, then answers the text.
  std::shared_ptr<fakes::FakeChatServer> chat;
  if (spec.contains("model")) {
    const Json model = spec.at("model");
    chat = asio::co_spawn(runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
    std::vector<std::string> pieces;
    for (const Json& piece : model.value("text", Json::array())) pieces.push_back(piece.get<std::string>());
    chat->script(std::move(pieces));
    auto calls = std::make_shared<std::vector<Json>>();
    for (const Json& call : model.value("tool_calls", Json::array())) calls->push_back(call);
    auto asked = std::make_shared<std::size_t>(0);
    // Only a turn's request for the user's message, which offers the tool, takes the next call;
    // any other (the step after a tool's result, a title) gets the text.
    chat->respond([calls,
                   asked](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
      if (*asked >= calls->size()) return std::nullopt;
      // An entry that is a list asks for all its calls in one answer.
      const Json& entry = (*calls)[*asked];
      const Json step = entry.is_array() ? entry : Json::array({entry});
      const Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object()) return std::nullopt;
      const Json offered = body.value("tools", Json::array());
      const bool offers = std::all_of(step.begin(), step.end(), [&](const Json& call) {
        const std::string tool = call.at("name").get<std::string>();
        return std::any_of(offered.begin(), offered.end(), [&](const Json& t) {
          return t.is_object() && t.value("function", Json::object()).value("name", std::string()) == tool;
        });
      });
      const Json messages = body.value("messages", Json::array());
      const bool from_user = !messages.empty() && messages.back().is_object() &&
                             messages.back().value("role", std::string()) == "user";
      if (!offers || !from_user) return std::nullopt;
      ++*asked;
      std::vector<fakes::ScriptedCall> asking;
      for (const Json& call : step)
        asking.push_back({call.at("id").get<std::string>(), call.at("name").get<std::string>(),
                          call.at("arguments").dump()});
      if (body.value("stream", false)) return fakes::stream_tool_calls(asking);
      return fakes::whole_tool_calls(asking);
    });
  }
  ah::AgentBuildContext context;
  context.runtime = &agent_runtime;
  context.blocking = runtime.blocking_executor();
  auto keys = std::make_shared<agent_test::MemoryKeyStore>();
  if (spec.contains("keys")) {
    keys->unavailable = true;
    keys->cause = spec.at("keys").at("unavailable").get<std::string>();
  }
  context.keys = keys;
  // The host's own file manager layer; a stand-in that ends is waited for however slow the
  // machine is.
  if (!programs.empty()) context.desktop.browser = ah::desktop_file_browser(std::chrono::minutes(1));
  context.adjust = [](agent::app::AgentAppConfig& config) {
    config.connect = [](std::shared_ptr<agent::app::McpHub>, std::string) -> asio::awaitable<void> {
      co_return;
    };
    config.start_default_connectors = [](const base::Executor&, std::shared_ptr<agent::app::Market>) {};
  };
  const ah::HostedAgentBuilder build = ah::agent_app_builder(std::move(context));
  // The application on the scratch folder; built again on the same folder when a step asks for it.
  const auto open = [&]() -> std::shared_ptr<ah::HostedAgent> {
    ah::AgentBuildRequest request;
    request.work_dir = scratch / "work";
    request.data_dir = scratch / "agent";
    request.workspace_folder = request.work_dir;  // as a workbench whose working directory names it
    fs::create_directories(request.work_dir);
    if (portal) {
      request.portal_login = true;
      request.portal_base_url = portal->base_url();
    }
    if (chat)
      request.openai = ah::OpenAiModelValues{chat->base_url(), "sk-page-replies", std::string("fake")};
    auto built = asio::co_spawn(runtime.executor(), build(std::move(request)), asio::use_future).get();
    if (!built) {
      std::cerr << name << ": the build failed: " << built.error().text() << "\n";
      return nullptr;
    }
    return std::move(*built);
  };
  std::shared_ptr<ah::HostedAgent> hosted = open();
  if (!hosted) return false;

  using Reply =
      decltype(asio::co_spawn(runtime.executor(), hosted->dispatch(std::string()), asio::use_future));
  std::map<std::string, Reply> background;
  const auto dispatch = [&](std::string text) {
    replace_all(text, home, scratch.string());
    replace_all(text, market_placeholder, market_base);
    replace_all(text, kUntrustedPlaceholder, untrusted_base);
    replace_all(text, kPlainAsTlsPlaceholder, plain_as_tls);
    return asio::co_spawn(runtime.executor(), hosted->dispatch(std::move(text)), asio::use_future);
  };
  // Records the reply of `key`; false after telling why.
  const auto record = [&](const std::string& key, const Json& request, Reply pending, Json* data) {
    auto reply = pending.get();
    if (!reply) {
      std::cerr << name << ": " << key << ": the request failed: " << reply.error().text() << "\n";
      return false;
    }
    replace_all(*reply, scratch.string(), home);
    replace_all(*reply, market_base, market_placeholder);
    replace_all(*reply, untrusted_base, kUntrustedPlaceholder);
    replace_all(*reply, plain_as_tls, kPlainAsTlsPlaceholder);
    Json parsed = Json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) {
      std::cerr << name << ": " << key << ": the reply is no JSON: " << *reply << "\n";
      return false;
    }
    if (data) *data = parsed.value("data", Json());
    out[key] = Json{{"request", request}, {"reply", std::move(parsed)}};
    return true;
  };

  bool ok = true;
  std::map<std::string, Json> background_requests;
  std::vector<Reply> cut_requests;
  for (const Json& step : spec.value("steps", Json::array())) {
    const std::string key = step.at(0).get<std::string>();
    if (out.contains(key) || background.contains(key)) {
      std::cerr << "the key " << key << " is used twice\n";
      ok = false;
      break;
    }
    const Json options = step.size() > 2 ? step.at(2) : Json::object();
    if (options.value("reopen", false)) {
      const bool cut = options.value("cut", false);
      if (!background.empty() && !cut) {
        std::cerr << name << ": " << key << ": a background request is still running\n";
        ok = false;
        break;
      }
      asio::co_spawn(runtime.executor(), hosted->shutdown(), asio::use_future).get();
      // The requests the restart cut never answer (a process that ends takes them along): they
      // are left unrecorded, and what they wait on stays in the data directory as they left it.
      for (auto& [running, pending] : background) cut_requests.push_back(std::move(pending));
      background.clear();
      if (!(hosted = open())) {
        ok = false;
        break;
      }
    }
    if (options.contains("after")) {
      const std::string first = options.at("after").get<std::string>();
      auto started = background.find(first);
      if (started == background.end() ||
          !record(first, background_requests[first], std::move(started->second), nullptr)) {
        std::cerr << name << ": " << key << ": no reply of " << first << "\n";
        ok = false;
        break;
      }
      background.erase(started);
    }
    Json request = step.at(1);
    // "request_id_of", "session_id_of" and "call_id_of": that member of the first (or the
    // "pending_at") wait of a recorded list.
    bool taken = true;
    for (const auto& [option, member] :
         {std::pair{"request_id_of", "request_id"}, std::pair{"session_id_of", "session_id"},
          std::pair{"call_id_of", "call_id"}}) {
      if (!options.contains(option)) continue;
      const Json listed = out.value(options.at(option).get<std::string>(), Json::object());
      const Json pending =
          listed.value("reply", Json::object()).value("data", Json::object()).value("pending", Json::array());
      const std::size_t at = options.value("pending_at", std::size_t{0});
      if (pending.size() <= at || !pending.at(at).contains(member)) {
        std::cerr << name << ": " << key << ": nothing pending to answer\n";
        taken = false;
        break;
      }
      request[member] = pending.at(at).at(member);
    }
    if (!taken) {
      ok = false;
      break;
    }
    if (options.contains("id_of")) {
      const Json& of = options.at("id_of");
      const Json listed = out.value(of.at(0).get<std::string>(), Json::object());
      const Json data = listed.value("reply", Json::object()).value("data", Json::object());
      const std::string member_name = of.at(1).get<std::string>();
      const Json member = member_name.empty() ? data : data.value(member_name, Json::object());
      if (!member.is_object() || !member.contains("id")) {
        std::cerr << name << ": " << key << ": no id at " << of.dump() << "\n";
        ok = false;
        break;
      }
      request["id"] = member.at("id");
    }
    // "take": a value of an earlier recorded reply, at a place of the request.
    Json written = step.at(1);
    const Json take = options.value("take", Json::object());
    for (const auto& [place, of] : take.items()) {
      const Json listed = out.value(of.at(0).get<std::string>(), Json::object());
      const Json data = listed.value("reply", Json::object()).value("data", Json());
      const Json::json_pointer from(of.at(1).get<std::string>());
      if (!data.contains(from)) {
        std::cerr << name << ": " << key << ": nothing at " << of.dump() << "\n";
        ok = false;
        break;
      }
      request[Json::json_pointer(place)] = written[Json::json_pointer(place)] = data.at(from);
    }
    if (!ok) break;
    const Json edits = options.value("write", Json::object());
    for (const auto& [path, text] : edits.items()) {
      const fs::path file = scratch / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << text.get<std::string>();
    }
    // "login_link": the browser's call-back, and the status event it brings.
    std::optional<Json> awaited_event;
    if (options.contains("login_link")) {
      const Json& login = options.at("login_link");
      const Json listed = out.value(login.at("of").get<std::string>(), Json::object());
      const std::string url = listed.value("reply", Json::object())
                                  .value("data", Json::object())
                                  .value("authorization_url", std::string());
      const std::size_t at = url.find("state=");
      if (at == std::string::npos) {
        std::cerr << name << ": " << key << ": no log-in state in " << login.dump() << "\n";
        ok = false;
        break;
      }
      const std::string state = url.substr(at + 6, url.find('&', at) - (at + 6));
      auto receiver = hosted->subscribe();
      const std::string link = login.at("link").get<std::string>();
      if (!hosted->deliver_login_link(link + (link.contains('?') ? "&" : "?") + "state=" + state)) {
        std::cerr << name << ": " << key << ": the call-back link was not taken\n";
        ok = false;
        break;
      }
      const std::string status = login.at("status").get<std::string>();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!awaited_event && std::chrono::steady_clock::now() <= deadline) {
        auto item = receiver.try_receive();
        if (!item) {
          // Not spinning: on a busy machine the application's threads bring the event.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        const auto* message = std::get_if<0>(&*item);
        if (!message) continue;
        std::string text;
        agent::app::serialize_bus_event(text, *message);
        replace_all(text, scratch.string(), home);
        Json envelope = Json::parse(text, nullptr, false);
        const Json event = envelope.is_object() ? envelope.value("event", Json::object()) : Json::object();
        if (event.value("kind", std::string()) == "mcp_status_changed" &&
            event.value("status", std::string()) == status)
          awaited_event = std::move(envelope);
      }
      if (!awaited_event) {
        std::cerr << name << ": " << key << ": no " << status << " status came\n";
        ok = false;
        break;
      }
    }
    // "digest_of": the key of a recorded market listing; the install takes the digest that listing
    // gave its entry, as the page sends it from the step it showed (and is recorded with it).
    if (options.contains("digest_of")) {
      const Json listed = out.value(options.at("digest_of").get<std::string>(), Json::object());
      const Json data = listed.value("reply", Json::object()).value("data", Json::object());
      const Json entries = data.value("entries", Json::array());
      // A package's preview gives the digest of the one entry it shows.
      if (!data.contains("entries") && data.contains("digest")) {
        request["expected_digest"] = written["expected_digest"] = data.at("digest");
      } else {
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Json& e) {
          return e.value("type", Json()) == request.value("entry_type", Json()) &&
                 e.value("name", Json()) == request.value("name", Json());
        });
        if (entry == entries.end() || !entry->contains("digest")) {
          std::cerr << name << ": " << key << ": no listed digest\n";
          ok = false;
          break;
        }
        request["expected_digest"] = written["expected_digest"] = entry->at("digest");
      }
    }
    if (options.value("background", false)) {
      background.emplace(key, dispatch(request.dump()));
      background_requests[key] = step.at(1);
      continue;
    }
    // A wait the application files on its own: asked again (never slept on) until it is there.
    const std::string until = options.value("until", std::string());
    const std::string until_event = options.value("until_event", std::string());
    const auto holds = [&](const Json& data) {
      if (!until.empty()) {
        const Json held = data.is_object() ? data.value(until, Json::array()) : Json::array();
        return held.is_array() && held.size() >= options.value("until_size", std::size_t{1});
      }
      const Json events = data.is_object() ? data.value("events", Json::array()) : Json::array();
      if (!events.is_array()) return false;
      return std::any_of(events.begin(), events.end(), [&](const Json& event) {
        return event.is_object() && event.value("kind", std::string()) == until_event;
      });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    Json data;
    while ((ok = record(key, written, dispatch(request.dump()), &data)) &&
           !(until.empty() && until_event.empty())) {
      if (holds(data)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        std::cerr << name << ": " << key << ": " << (until.empty() ? until_event : until) << " never came\n";
        ok = false;
        break;
      }
      std::this_thread::yield();
    }
    if (!ok) break;
    if (awaited_event) out[key]["event"] = std::move(*awaited_event);
  }
  for (auto& [key, pending] : background) {
    if (ok && !record(key, background_requests[key], std::move(pending), nullptr)) ok = false;
  }
  asio::co_spawn(runtime.executor(), hosted->shutdown(), asio::use_future).get();
  agent_runtime.stop();
  // The fake servers stop on their executor.
  const auto stop_on_runtime = [&](auto server) {
    if (!server) return;
    asio::co_spawn(
        runtime.executor(),
        [server]() -> asio::awaitable<void> {
          server->stop();
          co_return;
        },
        asio::use_future)
        .get();
  };
  stop_on_runtime(chat);
  stop_on_runtime(market);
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
