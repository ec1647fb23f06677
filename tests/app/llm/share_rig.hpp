// Application cores for the served-model tests: a data directory, application state with an
// unlocked vault, the served-model commands on a dispatcher and a record of the page's events.
// The gateway executable is the fake one (VX_LLM_DOVUREZA); every gateway a test leaves running
// is killed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/dispatcher.hpp"
#include "app/ipc/model_bindings.hpp"
#include "app/ipc/recording_reply.hpp"
#include "app/llm/gateway_binary.hpp"
#include "app/llm/gateway_housekeeping.hpp"
#include "app/llm/model_dir.hpp"
#include "app/llm/share_services.hpp"
#include "app/state/app_state.hpp"
#include "base/runtime.hpp"
#include "crypto/secret_key.hpp"
#include "support/temp_dir.hpp"

namespace share_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ipc_test::Answer;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string golden(const std::string& name) {
  const char* root = std::getenv("TV_SOURCE_DIR");
  return read_text(fs::path(root == nullptr ? "." : root) / "tests/app/llm/golden" / name);
}

// Whether `done` holds within `limit`, checked every 10 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The state letter of /proc/<pid>/stat ('Z' for an ended child not reaped yet), or 0 when the
// process is gone.
inline char process_state(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

inline bool process_runs(int pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z';
}

// One application core on a data directory.
class ShareCore {
 public:
  ShareCore(base::Runtime& runtime, fs::path data_dir, const crypto::SecretKey& vault_key)
      : runtime_(runtime),
        data_dir_(std::move(data_dir)),
        dispatcher_(runtime.executor(), runtime.blocking_executor()) {
    state.vault_key.store(vault_key);
    auto registered = app::ipc::register_model_share_commands(dispatcher_, services());
    if (!registered) throw std::runtime_error(registered.error().message);
  }

  app::llm::ShareServices services() {
    app::llm::ShareServices s{state, [dir = data_dir_]() -> base::Result<fs::path> { return dir; },
                              [this](std::string_view channel, const base::Json& payload) {
                                if (channel != app::llm::kCoreEventChannel) return;
                                if (on_event) on_event(Json::parse(payload.dump()));
                                std::lock_guard lock(events_lock_);
                                events_.push_back(payload);
                              }};
    s.gateway_search = app::llm::GatewaySearch{std::string(TV_FAKE_GATEWAY), {}, {}, {}};
    return s;
  }

  app::ipc::Dispatcher& dispatcher() { return dispatcher_; }

  Answer call(const std::string& name, const Json& args = Json::object()) {
    EXPECT_TRUE(dispatcher_.invoke(name, args.dump(), replies_.responder(name))) << name;
    return replies_.wait_for(++sent_).back();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }

  std::vector<Json> events() {
    std::lock_guard lock(events_lock_);
    std::vector<Json> out;
    for (const auto& e : events_) out.push_back(Json::parse(e.dump()));
    return out;
  }

  fs::path models_dir() const { return data_dir_ / app::llm::kModelsDirName; }
  fs::path run_dir(const std::string& id) const { return app::llm::run_dir(models_dir(), id); }

  app::state::AppState state;
  // Called with each event as it is sent, before it is recorded.
  std::function<void(const Json&)> on_event;

 private:
  base::Runtime& runtime_;
  fs::path data_dir_;
  app::ipc::Dispatcher dispatcher_;
  ipc_test::RecordingReplies replies_;
  std::size_t sent_ = 0;
  std::mutex events_lock_;  // guards events_
  std::vector<base::Json> events_;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TV_FAKE_GATEWAY_MODE");
    core = std::make_unique<ShareCore>(runtime, dir.path(), vault_key);
  }

  void TearDown() override {
    kill_gateways();
    core.reset();
    runtime.stop();
    runtime.join();
  }

  // Kills the fake gateways this test started (found through their records) and reaps them.
  void kill_gateways() {
    std::error_code ec;
    const fs::path models = dir.path() / app::llm::kModelsDirName;
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path record = it->path() / "fake_gateway.json";
      if (!fs::exists(record)) continue;
      const Json r = Json::parse(read_text(record), nullptr, false);
      if (!r.is_object() || !r.contains("pid")) continue;
      const int pid = r["pid"].get<int>();
      if (app::llm::is_gateway_of(pid, it->path())) ::kill(pid, SIGKILL);
    }
    eventually(
        [] {
          while (::waitpid(-1, nullptr, WNOHANG) > 0) {
          }
          siginfo_t info{};
          return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1;
        },
        3s);
  }

  Answer call(const std::string& name, const Json& args = Json::object()) { return core->call(name, args); }

  // A new model through the upsert, with `fields` over a complete form; answers the stored record.
  Json create_model(const Json& fields = Json::object(), const std::string& key = "sk-test") {
    Json share = {
        {"localId", ""}, {"entityId", ""}, {"displayName", "Alpha"}, {"model", "gpt-4o"}, {"homeNode", "ab"}};
    for (const auto& [k, v] : fields.items()) share[k] = v;
    const Answer stored = call("llm_model_upsert", {{"share", share}});
    EXPECT_TRUE(stored.ok) << stored.error;
    if (!key.empty()) {
      const Answer keyed = call("llm_model_set_key", {{"localId", stored.value["localId"]}, {"apiKey", key}});
      EXPECT_TRUE(keyed.ok) << keyed.error;
    }
    return stored.value;
  }

  // The record the fake gateway of a model wrote once it started.
  Json gateway_record(const std::string& id) {
    const fs::path path = core->run_dir(id) / "fake_gateway.json";
    EXPECT_TRUE(eventually([&] { return fs::exists(path); })) << path;
    return Json::parse(read_text(path), nullptr, false);
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  test_support::TempDir dir;
  crypto::SecretKey vault_key = crypto::SecretKey::random();
  std::unique_ptr<ShareCore> core;
};

}  // namespace share_test
