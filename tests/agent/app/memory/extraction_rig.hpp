// The set-up of the memory extraction tests: a data root with its session store, a runtime thread
// and a blocking pool, the scripted chat server as the extraction model (optionally behind a gate
// that holds a model call until the test lets it go), the landed file tools, and the reports of
// finished runs, awaited one by one.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_extraction.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/tools/fs_tools.hpp"
#include "agent/tools/glob_tool.hpp"
#include "agent/tools/grep_tool.hpp"
#include "base/json_writer.hpp"
#include "extraction_events.hpp"
#include "fakes/fake_chat_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::extraction_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds every model call until released, telling the test when a call arrives.
class GatedModel final : public ChatModel {
 public:
  // The gate is a timer whose expiry is the end of time, so it does not fire by itself: a held
  // call resumes only when open() cancels the wait.
  GatedModel(std::shared_ptr<ChatModel> inner, asio::any_io_executor executor)
      : inner_(std::move(inner)), gate_(executor, asio::steady_timer::time_point::max()) {}

  // The arrival is counted before the gate is looked at, so wait_arrivals() sees a call that is
  // still held. The count has its own lock because the test thread reads it while this coroutine
  // runs on the runtime thread.
  asio::awaitable<ModelOutcome> complete(const ModelRequest& request) override {
    {
      std::lock_guard hold(lock_);
      ++arrived_;
    }
    arrival_.notify_all();
    // Cancelling a timer ends only the waits already pending, so a call that comes after open()
    // needs this flag or it would wait for good. Testing the flag and starting the wait happen on
    // the one runtime thread, so the handler posted by open() cannot fall between them.
    if (!open_) {
      boost::system::error_code ec;
      // The cancelled wait completes with an error. redirect_error puts it in ec instead of
      // throwing, and ec is ignored because the cancel is the signal to go on.
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return co_await inner_->complete(request);
  }
  // The token limit is dropped, and stream() likewise leaves its sink unused: all three entry
  // points pass the same gate and reach the inner model through complete().
  asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                         std::uint64_t) override {
    co_return co_await complete(request);
  }
  asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink&) override {
    co_return co_await complete(request);
  }

  // Waits until `count` calls have arrived.
  bool wait_arrivals(std::size_t count) {
    // The count covers all calls since construction, not just those held now. Gives false after 60
    // seconds. Call it from the test thread: on the runtime thread it would block the very
    // coroutine it waits for.
    std::unique_lock hold(lock_);
    return arrival_.wait_for(hold, 60s, [&] { return arrived_ >= count; });
  }
  // Lets every waiting and later call through.
  void open() {
    // Posted to the runtime thread, where open_ may be touched without a lock, so this returns
    // before the gate is really open. Nothing sets the flag back, so one opening lasts for the
    // life of the object.
    asio::post(gate_.get_executor(), [this] {
      open_ = true;
      gate_.cancel();
    });
  }

 private:
  std::shared_ptr<ChatModel> inner_;
  asio::steady_timer gate_;
  bool open_ = false;  // touched only on the runtime thread
  std::mutex lock_;    // guards arrived_
  std::condition_variable arrival_;
  std::size_t arrived_ = 0;
};

// A tool the registry holds beside the file tools.
class ShellStandIn final : public Tool {
 public:
  ToolSpec spec() const override { return tool_spec_new("run_shell", "runs anything"); }
  asio::awaitable<ToolCallResult> call(Json, const ToolContext&) override {
    co_return ToolOutput{Json("ran"), true};
  }
};

// Wraps one assistant message in a whole, non-streamed HTTP answer. The finish reason follows from
// the message: one built by calls_answer() has "tool_calls" and ends with that reason, one from
// text_answer() ends with "stop".
inline std::string chat_completion(const Json& message) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = message;
  choice["finish_reason"] = message.contains("tool_calls") ? "tool_calls" : "stop";
  Json body = Json::object();
  body["id"] = "x";
  body["object"] = "chat.completion";
  body["choices"] = Json::array({choice});
  return fakes::http_whole(200, "application/json", base::write_json_value(body));
}

// {"name": …, "arguments": {…}} per call.
inline fakes::ScriptedAnswer calls_answer(const std::vector<std::pair<std::string, Json>>& calls) {
  Json list = Json::array();
  int n = 0;
  for (const auto& [name, args] : calls) {
    Json call = Json::object();
    // Ids count from one in the order of the list, so a test can find the result of the sixth call
    // under "call6".
    call["id"] = "call" + std::to_string(++n);
    call["type"] = "function";
    // In the chat completions format the arguments are a string holding JSON text, not a nested
    // object, hence the extra serialization.
    call["function"] = Json{{"name", name}, {"arguments", base::write_json_value(args)}};
    list.push_back(std::move(call));
  }
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = nullptr;
  message["tool_calls"] = std::move(list);
  return fakes::ScriptedAnswer().bytes(chat_completion(message));
}

inline fakes::ScriptedAnswer text_answer(const std::string& text) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = text;
  return fakes::ScriptedAnswer().bytes(chat_completion(message));
}

// The front matter has no origin_session_id, so a test that finds one in the stored file knows it
// was added after the model's write.
inline std::string fact_text(const std::string& name) {
  return "---\nname: " + name + "\ndescription: about " + name +
         "\nmetadata:\n  node_type: memory\n  type: project\n---\n\nbody of " + name + "\n";
}

class ExtractionRig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(root() / "data");
    ASSERT_TRUE(opened);
    store_ = *opened;
    // The runtime thread has to run before the server starts, since the get() on the next line
    // blocks until a coroutine on io_ has finished. The work guard keeps run() from returning
    // while io_ is still empty.
    runner_ = std::thread([this] { io_.run(); });
    server_ = asio::co_spawn(io_, fakes::FakeChatServer::start(), asio::use_future).get();
    ModelProviderConfig config;
    config.base_url = server_->base_url();
    config.model = "m";
    model_ = build_model_client(config, io_.get_executor());
    // Wraps the same client, so gated and plain calls reach the same scripted server; a test picks
    // one through the last argument of request().
    gated_ = std::make_shared<GatedModel>(model_, io_.get_executor());

    tools_.register_tool(std::make_shared<FsReadTool>());
    tools_.register_tool(std::make_shared<FsWriteTool>());
    tools_.register_tool(std::make_shared<FsEditTool>());
    tools_.register_tool(std::make_shared<FsRemoveTool>());
    tools_.register_tool(std::make_shared<tools::GrepTool>(pool_.get_executor()));
    tools_.register_tool(std::make_shared<tools::GlobTool>(pool_.get_executor()));
    // A registry holds more than the six; the extraction agent is never offered the rest.
    tools_.register_tool(std::make_shared<ShellStandIn>());

    ExtractionServices services;
    services.data_root = root();
    services.store = store_;
    services.tools = tools_;
    services.runtime = io_.get_executor();
    services.blocking_pool = pool_.get_executor();
    // Queues each report for next_report(). The lock is released before the notification so that
    // the woken test thread can take it at once.
    services.on_run_end = [this](const ExtractionRunReport& report) {
      {
        std::lock_guard hold(reports_lock_);
        reports_.push_back(report);
      }
      reported_.notify_all();
    };
    extraction_ = std::make_unique<MemoryExtraction>(std::move(services));
  }

  void TearDown() override {
    // The order matters: the server stops, the guard goes so that run() can return once its work
    // is done, and only then is the thread joined. A model call still held at the gate counts as
    // work and would block the join, so a test that uses gated_ must open it.
    server_->stop();
    work_.reset();
    runner_.join();
    pool_.join();
  }

  fs::path root() const { return dir_.path() / "agent"; }
  fs::path memory_dir(const std::string& key = "ws") const {
    return root() / "data" / "memories" / "projects" / key / "memory";
  }
  fs::path log_file() const { return root() / "data" / "memories" / "extraction.log"; }

  // Appends a turn to the session's log; gives the turn's last sequence number.
  std::uint64_t turn(const std::string& session, const std::string& user,
                     const std::string& answer = "好的，记下了") {
    // The script numbers the events, so the returned value can be handed to request() as the end
    // of the window.
    return append(session, [&](extraction_events::EventScript& script) { script.turn(user, answer); });
  }
  template <class Fill>
  std::uint64_t append(const std::string& session, Fill fill) {
    // Each session keeps one growing script, so sequence numbers carry on from one call to the
    // next. Only the events past the old size go to the store; passing the whole script would
    // append the earlier ones twice.
    auto& script = scripts_[session];
    const std::size_t before = script.events.size();
    fill(script);
    std::vector<SessionEvent> added(script.events.begin() + static_cast<std::ptrdiff_t>(before),
                                    script.events.end());
    EXPECT_TRUE(store_->append_events(session, added));
    return script.seq;
  }

  void request(const std::string& session, std::uint64_t last, std::shared_ptr<ChatModel> model = nullptr) {
    // The workspace is fixed to "ws", the default key of memory_dir(). A null model means model_
    // here, so a test of a missing model has to call run_memory_extraction() itself.
    extraction_->run_memory_extraction(session, std::string("ws"), last, model ? model : model_);
  }

  // The next run report; fails the test after a minute without one.
  ExtractionRunReport next_report() {
    std::unique_lock hold(reports_lock_);
    // On a timeout the failure is recorded and an empty report returned, so the test goes on to
    // its other checks instead of hanging. A report is removed when read, in order of arrival.
    if (!reported_.wait_for(hold, 60s, [&] { return !reports_.empty(); })) {
      ADD_FAILURE() << "no extraction run ended";
      return {};
    }
    ExtractionRunReport report = reports_.front();
    reports_.pop_front();
    return report;
  }
  std::size_t reports_left() {
    // Counts what has arrived so far without waiting, so a run still under way does not show.
    std::lock_guard hold(reports_lock_);
    return reports_.size();
  }

  std::uint64_t cursor(const std::string& session) const {
    const auto view = extraction_->slot_view(session);
    // A session without a slot also gives 0; a test that must tell the two apart asks slot_view().
    return view ? view->cursor : 0;
  }

  // Members are destroyed in reverse order, so the directory outlives the store and everything
  // else that may use files in it.
  test_support::TempDir dir_;
  std::shared_ptr<FileSessionStore> store_;
  asio::io_context io_;
  // Built from io_, so it must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::thread runner_;
  std::shared_ptr<fakes::FakeChatServer> server_;
  std::shared_ptr<ChatModel> model_;
  std::shared_ptr<GatedModel> gated_;
  ToolRegistry tools_;
  std::unique_ptr<MemoryExtraction> extraction_;
  std::map<std::string, extraction_events::EventScript> scripts_;

  std::mutex reports_lock_;  // guards reports_
  std::condition_variable reported_;
  std::deque<ExtractionRunReport> reports_;
};

}  // namespace agent::app::extraction_rig
