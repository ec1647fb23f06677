// Through the application as the host builds it: memory that runs out while a large reply is
// built. Child processes hold a session of very many small events, each under a data limit a step
// higher towards what the whole reply needs, and ask for the events: every answer is the events or
// the out-of-memory cause, and the process stays up to answer the next request. The sessions are
// stored once; each child's application opens them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "agent/app/core/data_layout.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "base/exception_text.hpp"
#include "base/heap.hpp"
#include "base/memory_reserve.hpp"
#include "support/child_run.hpp"
#include "support/failing_allocation.hpp"
#include "support/proc_files.hpp"

namespace agent::app::dispatch_memory_limit_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Many small events: the reply's values are many small containers.
constexpr std::size_t kEvents = 20000;
// The steps of the data limit, in eighths of what one whole request took.
constexpr int kSteps = 12;
// Far above what the child's work takes on a busy machine.
constexpr auto kChildGuard = std::chrono::minutes(5);

std::string events_request() {
  return R"({"cmd":"get_events","session_id":"s1","limit":)" + std::to_string(kEvents + 1) + "}";
}

// What one reply was: "ok <events>", "ok sessions <count>", "ok candidates <count>", "ok" (none), "oom", or
// "other <reply>".
std::string outcome_of(const std::string& reply) {
  const Json value = DispatchRig::parse(reply);
  if (value.value("ok", false)) {
    const Json& data = value["data"];
    if (data.contains("events")) return "ok " + std::to_string(data["events"].size());
    if (data.contains("sessions")) return "ok sessions " + std::to_string(data["sessions"].size());
    if (data.contains("candidates")) return "ok candidates " + std::to_string(data["candidates"].size());
    return "ok";
  }
  if (reply.find(base::kOutOfMemoryText) != std::string::npos) return "oom";
  return "other " + reply.substr(0, 300);
}

// What sets up a child's application before its request; false when it could not.
using AppSetup = std::function<bool(DispatchRig&)>;

// Sessions stored once, by `store` in an application of their own in a child process (the heap of
// the test, which every child starts from, stays as it was); each child's application then opens
// them where its store looks (hard links to the same files: the store keeps nothing of them in
// memory, and a child's write would replace its own name only).
class StoredOnce {
 public:
  explicit StoredOnce(bool (*store)(DispatchRig&)) {
    const fs::path report = dir_.path() / "stored.txt";
    stored_ = test_support::in_child(report, kChildGuard, [&] {
                DispatchRig rig;
                const bool stored = store(rig);
                rig.drop_app();
                if (!stored || !linked(sessions_of(rig), dir_.path() / "sessions")) return 3;
                std::ofstream(report) << "stored";
                return 0;
              }) == "stored";
  }
  StoredOnce(const StoredOnce&) = delete;
  StoredOnce& operator=(const StoredOnce&) = delete;

  AppSetup opened() const {
    return [this](DispatchRig& rig) { return stored_ && linked(dir_.path() / "sessions", sessions_of(rig)); };
  }

 private:
  static fs::path sessions_of(const DispatchRig& rig) { return data_layout(rig.root()).sessions; }

  // The files of `from` at the same names under `to`, linked or else copied.
  static bool linked(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (!ec) return true;
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
  }

  test_support::TempDir dir_;
  bool stored_ = false;
};

// A session of kEvents small events.
bool stored_session(DispatchRig& rig) {
  SessionMeta meta;
  meta.id = "s1";
  meta.title = "很多小事件";
  if (!rig.app->store->save_meta(meta)) return false;
  std::vector<SessionEvent> log;
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq)
    log.push_back(SessionEvent{seq, base::SystemTime{}, EventKind::Note{"n" + std::to_string(seq)}});
  return static_cast<bool>(rig.app->store->append_events("s1", log));
}

// What memory one whole request takes above what is in use before it, in KiB: the peak of the
// resident set it makes, written to `report` with the request's outcome. Returns the exit status.
int measure_need(const AppSetup& setup, const std::string& request, const fs::path& report) {
  DispatchRig rig;
  if (!setup(rig)) return 3;
  base::release_free_heap();
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t resident = test_support::own_status_kib("VmRSS");
  const std::string outcome = outcome_of(rig.request(request));
  std::ofstream(report) << test_support::own_status_kib("VmHWM") - resident << " " << outcome << "\n";
  return 0;
}

// One request under a data limit of `limit_kib` above the memory in use, then one without it;
// their outcomes one a line in `report`. Returns the exit status.
int request_under_limit(const AppSetup& setup, const std::string& request, std::uint64_t limit_kib,
                        const fs::path& report) {
  DispatchRig rig;
  if (!setup(rig)) return 3;
  base::release_free_heap();
  rlimit saved{};
  if (::getrlimit(RLIMIT_DATA, &saved) != 0) return 5;
  rlimit lowered = saved;
  // Above the copies of the request's text the rig makes before the application reads it.
  lowered.rlim_cur = (test_support::own_status_kib("VmData") + limit_kib) * 1024 + 2 * request.size();
  if (::setrlimit(RLIMIT_DATA, &lowered) != 0) return 6;
  const std::string reply = rig.request(request);
  ::setrlimit(RLIMIT_DATA, &saved);
  std::ofstream(report) << outcome_of(reply) << "\n"
                        << outcome_of(rig.request(R"({"cmd":"list_sessions"})")) << "\n";
  return 0;
}

// Runs `body` in a child process of its own, so that its limit and its heap are its own; the
// child's report, or a failure that says how it ended.
template <class Body>
std::string in_child(const fs::path& report, Body body) {
  return test_support::in_child(report, kChildGuard, body);
}

TEST(DispatchOutOfMemory,
     ARepliesValuesOfManySmallEventsRunningOutOfMemoryAnswerTheCauseAndTheProcessStaysUp) {
  const StoredOnce stored(stored_session);
  const AppSetup setup = stored.opened();
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  const std::string whole = "ok " + std::to_string(kEvents);
  std::istringstream measured(
      in_child(report, [&] { return measure_need(setup, events_request(), report); }));
  std::uint64_t need_kib = 0;
  std::string outcome;
  measured >> need_kib >> outcome;
  ASSERT_GT(need_kib, 0u) << measured.str();
  // The lowest limits run out while the events are read, then while their values are made, then
  // while the text is written; the highest let the whole reply through.
  std::size_t out_of_memory = 0;
  for (int step = 1; step <= kSteps; ++step) {
    const std::uint64_t limit = need_kib * static_cast<std::uint64_t>(step) / 8;
    const std::string text =
        in_child(report, [&] { return request_under_limit(setup, events_request(), limit, report); });
    SCOPED_TRACE("a limit of " + std::to_string(step) + "/8 of " + std::to_string(need_kib) + " KiB");
    std::istringstream lines(text);
    std::string limited, after;
    std::getline(lines, limited);
    std::getline(lines, after);
    EXPECT_TRUE(limited == "oom" || limited == whole) << text;
    EXPECT_EQ(after, "ok sessions 1") << text;
    if (limited == "oom") ++out_of_memory;
    if (step == kSteps) {
      EXPECT_EQ(limited, whole) << text;
    }
  }
  EXPECT_GT(out_of_memory, 0u);
}

constexpr std::size_t kSessions = 2000;

// Many sessions in a new application: the list's values are many objects.
bool stored_sessions(DispatchRig& rig) {
  for (std::size_t i = 0; i < kSessions; ++i) {
    SessionMeta meta;
    meta.id = "s" + std::to_string(i);
    meta.title = "会话 " + std::to_string(i);
    if (!rig.app->store->save_meta(meta)) return false;
  }
  return true;
}

bool nothing_stored(DispatchRig&) { return true; }

// A request whose value holds an object of many members, each a large array: the reader builds the
// object member by member.
std::string form_of_many_large_members() {
  std::string members;
  for (int m = 0; m < 64; ++m) {
    members += (m == 0 ? "\"m" : ",\"m") + std::to_string(m) + "\":[";
    for (int i = 0; i < 2000; ++i) members += (i == 0 ? "" : ",") + std::to_string(i);
    members += "]";
  }
  return R"({"cmd":"submit_form","request_id":"none","session_id":"s1","payload":{)" + members + "}}";
}

// Other large values under the same steps of the limit: each answers as it does without a limit or
// with the out-of-memory cause, and the process answers the next request.
TEST(DispatchOutOfMemory, OtherLargeValuesRunningOutOfMemoryAnswerTheCauseAndTheProcessStaysUp) {
  struct Case {
    const char* name;
    AppSetup setup;
    std::string request;
    const char* after;
  };
  const StoredOnce sessions(stored_sessions);
  const Case cases[] = {
      {"a list of many sessions", sessions.opened(), R"({"cmd":"list_sessions"})", "ok sessions 2000"},
      {"a request's object of many large members", nothing_stored, form_of_many_large_members(),
       "ok sessions 0"},
  };
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream measured(in_child(report, [&] { return measure_need(c.setup, c.request, report); }));
    std::uint64_t need_kib = 0;
    measured >> need_kib;
    std::string whole;
    std::getline(measured >> std::ws, whole);
    ASSERT_GT(need_kib, 0u) << measured.str();
    ASSERT_NE(whole, "oom");
    std::size_t out_of_memory = 0;
    for (int step = 1; step <= kSteps; ++step) {
      const std::uint64_t limit = need_kib * static_cast<std::uint64_t>(step) / 8;
      const std::string text =
          in_child(report, [&] { return request_under_limit(c.setup, c.request, limit, report); });
      SCOPED_TRACE("a limit of " + std::to_string(step) + "/8 of " + std::to_string(need_kib) + " KiB");
      std::istringstream lines(text);
      std::string limited, after;
      std::getline(lines, limited);
      std::getline(lines, after);
      EXPECT_TRUE(limited == "oom" || limited == whole) << text;
      EXPECT_EQ(after, c.after) << text;
      if (limited == "oom") ++out_of_memory;
    }
    EXPECT_GT(out_of_memory, 0u) << whole;
  }
}

// A provider offering very many models: the list of models is an object for each.
constexpr int kModels = 20000;

bool provider_of_many_models(DispatchRig& rig) {
  std::string models;
  for (int i = 0; i < kModels; ++i)
    models += (i == 0 ? "" : ",") + ("{\"id\":\"m" + std::to_string(i) + "\"}");
  const std::string reply =
      rig.request(R"({"cmd":"set_model_config","name":"很多模型","base_url":"http://127.0.0.1:1/v1",)"
                  R"("api_key_action":"keep","model":"m0","models":[)" +
                  models + "]}");
  return DispatchRig::parse(reply).value("ok", false);
}

// Blocks taken by take_every_block, linked through themselves: holding and freeing them allocates
// nothing more.
struct TakenBlock {
  TakenBlock* next;
  char rest[56];
};
TakenBlock* g_taken = nullptr;
rlimit g_saved_limit{};

// Memory run out for real: the data limit lowered to what is in use and every small block the
// allocator still gives taken, straight from malloc, so that no new handler runs for them.
void take_every_block() {
  ::getrlimit(RLIMIT_DATA, &g_saved_limit);
  rlimit lowered = g_saved_limit;
  lowered.rlim_cur = (test_support::own_status_kib("VmData") + 1024) * 1024;
  ::setrlimit(RLIMIT_DATA, &lowered);
  while (auto* block = static_cast<TakenBlock*>(std::malloc(sizeof(TakenBlock)))) {
    block->next = g_taken;
    g_taken = block;
  }
}

void give_every_block_back() {
  while (TakenBlock* block = g_taken) {
    g_taken = block->next;
    std::free(block);
  }
  ::setrlimit(RLIMIT_DATA, &g_saved_limit);
}

// In a child: the request once as it is, then again with memory running out for real halfway
// through its allocations, while the handler's values are alive; then, memory given back, the next
// request. The outcomes one a line in `report` and whether the reserve was set aside again.
int request_running_out_halfway(const AppSetup& setup, const std::string& request, const fs::path& report) {
  DispatchRig rig;
  if (!setup(rig)) return 3;
  // The runtime's one thread runs the request and the work its handler would hand to the blocking
  // pool: its allocations are the ones counted.
  asio::post(rig.runtime.executor(),
             asio::use_future([] { test_support::count_allocations_on_this_thread(true); }))
      .get();
  rig.app->blocking = {};
  test_support::fail_allocation(0);
  const std::string whole = outcome_of(rig.request(request));
  const std::uint64_t allocations = test_support::stop_counting_allocations();
  test_support::run_out_of_memory_at(allocations / 2, take_every_block);
  const std::string limited = outcome_of(rig.request(request));
  test_support::stop_counting_allocations();
  give_every_block_back();
  const std::string after = outcome_of(rig.request(R"({"cmd":"list_sessions"})"));
  std::ofstream(report) << whole << "\n"
                        << limited << "\n"
                        << after << "\n"
                        << (base::memory_reserve_armed() ? "armed" : "unarmed") << "\n";
  return 0;
}

// Replies that handlers build themselves: memory that runs out for real halfway through the request,
// with nothing left but the reserve, answers the cause, the process stays up, and the next request,
// memory given back, is answered in full and sets the reserve aside again (the request that ran
// out could not: memory was still short at its end).
TEST(DispatchOutOfMemory,
     RepliesHandlersBuildRunningOutOfMemoryForRealAnswerTheCauseAndTheNextSetsTheReserveAside) {
  struct Case {
    const char* name;
    AppSetup setup;
    std::string request;
    const char* whole;
  };
  const Case cases[] = {
      {"a list of very many models", provider_of_many_models, R"({"cmd":"list_models"})", "ok candidates 2"},
  };
  test_support::TempDir dir;
  const fs::path report = dir.path() / "outcome.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_child(report, [&] { return request_running_out_halfway(c.setup, c.request, report); }),
              std::string(c.whole) + "\noom\nok sessions 0\narmed\n");
  }
}

}  // namespace
}  // namespace agent::app::dispatch_memory_limit_test
