// What the tests of held session records share on the built application: a stored session on a
// small disk that fills, the requests a turn makes, the log of a session as it lies on disk, the
// store notices the bus carries, a wait for the store's retries and the record of replies kept for
// the page's own test.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/app/models/provider_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/sessions/bus_event.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "support/full_disk.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_held_rig {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// How long a test waits at most for the retries to write what is held.
inline constexpr auto kWriteDeadline = std::chrono::seconds(60);
// The size of the sessions' small disk.
inline constexpr std::size_t kSmallDisk = std::size_t{1} << 20;

// The application rebuilt with the store's retries every 20 ms rather than at their real interval.
inline void retry_quickly(DispatchRig& rig) {
  rig.held_retry_interval = std::chrono::milliseconds(20);
  rig.rebuild();
}

inline Json send(DispatchRig& rig, const std::string& id, const std::string& text) {
  Json request = {{"cmd", "send"}, {"session_id", id}, {"text", text}};
  return DispatchRig::parse(rig.request(request.dump()));
}

// A session whose first turn is stored, on a small disk that is then filled to the last byte. The
// session is titled first, so that no title job of the first turn replaces its metadata (freeing a
// page of the disk) while it fills. A test skips when the disk is not mounted (not root).
struct FullDisk {
  explicit FullDisk(DispatchRig& rig, std::size_t size = kSmallDisk)
      : disk(rig.root() / "data" / "sessions", size) {
    if (!disk.mounted()) return;
    (void)rig.request(R"({"cmd":"create_session","id":"s1"})");
    (void)rig.request(R"({"cmd":"set_session_title","session_id":"s1","title":"满盘"})");
    rig.chat->script({"已记下"});
    first = send(rig, "s1", "第一轮");
    disk.fill();
  }
  test_support::SmallFileSystem disk;
  Json first;
};

inline Json all_events(DispatchRig& rig, const std::string& id) {
  return DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":")" + id + R"("})"));
}

inline fs::path log_of(DispatchRig& rig, const std::string& id) {
  return rig.root() / "data" / "sessions" / id / "log.jsonl";
}

// The seq of every line of the log on disk, in file order; 0 for a line that does not read.
inline std::vector<std::uint64_t> file_seqs(const fs::path& log) {
  std::vector<std::uint64_t> seqs;
  std::istringstream lines(test_support::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const Json event = DispatchRig::parse(line);
    seqs.push_back(event.is_object() && event.contains("seq") ? event["seq"].get<std::uint64_t>() : 0);
  }
  return seqs;
}

inline std::vector<std::uint64_t> one_to(std::size_t n) {
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t seq = 1; seq <= n; ++seq) seqs.push_back(seq);
  return seqs;
}

// The active provider is the fake chat server's model with a window that leaves nothing usable
// beside the output reserve: every send with something to compact compacts first. No memory is
// extracted after a turn, so that the model is asked nothing else.
inline void compact_every_turn(DispatchRig& rig) {
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  const std::string provider = provider_rig::provider_json("p1", "压缩", rig.chat->base_url(), "fake",
                                                           R"([{"id":"fake","context_window":16000}])");
  test_support::write_file(rig.root() / "config" / "providers.json",
                           R"({"providers":[)" + provider + R"(],"active":"p1"})");
}

// The kinds of the session's log lines on disk, in file order.
inline std::vector<std::string> file_kinds(DispatchRig& rig, const std::string& id) {
  std::vector<std::string> kinds;
  std::istringstream lines(test_support::read_file(log_of(rig, id)));
  for (std::string line; std::getline(lines, line);) {
    const Json event = DispatchRig::parse(line);
    kinds.push_back(event.is_object() ? event.value("kind", "") : "");
  }
  return kinds;
}

inline std::vector<std::string> kinds_of(const Json& events) {
  std::vector<std::string> kinds;
  for (const Json& event : events) kinds.push_back(event.value("kind", ""));
  return kinds;
}

// How many user messages of the log on disk are `text`.
inline std::size_t times_stored(const fs::path& log, const std::string& text) {
  std::size_t n = 0;
  std::istringstream lines(test_support::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const Json event = DispatchRig::parse(line);
    if (event.is_object() && event["kind"] == "user_message" && event["text"] == text) ++n;
  }
  return n;
}

// Waits until `done` holds or the deadline passes; whether it holds.
template <class Done>
bool wait_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kWriteDeadline;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// The store notices the bus carried for the session since the last call.
inline std::vector<BusEvent> store_notices(BusReceiver& receiver, const std::string& id) {
  std::vector<BusEvent> notices;
  while (auto item = receiver.try_receive()) {
    const BusEvent* message = std::get_if<BusEvent>(&*item);
    if (message && message->topic == kStoreNoticeTopic && message->session_id == id)
      notices.push_back(*message);
  }
  return notices;
}

inline std::string notice_text(const BusEvent& notice) {
  const auto* note = std::get_if<EventKind::Note>(&notice.event.kind);
  return note ? note->text : std::string();
}

inline Json bus_json(const BusEvent& message) {
  std::string text;
  serialize_bus_event(text, message);
  return DispatchRig::parse(text);
}

// Adds `value` under `key` to the replies recorded in the file `var` names, when it names one.
inline void record_reply(const char* var, const std::string& key, const Json& value) {
  const char* file = std::getenv(var);
  if (file == nullptr) return;
  Json all = Json::object();
  if (fs::exists(file)) all = DispatchRig::parse(test_support::read_file(file));
  if (!all.is_object()) all = Json::object();
  all[key] = value;
  test_support::write_file(file, all.dump(2));
}

}  // namespace agent::app::dispatch_held_rig
