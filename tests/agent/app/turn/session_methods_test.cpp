// The session methods: creation with the id rules and the persona check, the events window, the
// policy override, cancelling, deleting during a turn, the assistant's session, serving attachment
// files, and the JSON forms of the session metadata and of a send's outcome.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "agent/app/turn/driver_rig.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "base/lossy_utf8.hpp"
#include "support/test_files.hpp"

namespace agent::app::session_methods_test {
namespace {

using driver_rig::DriverRig;
namespace fs = std::filesystem;

// The services share the rig's store, turn table, locks and marks, so a method called here acts on
// the same sessions that rig.send runs turns on. With copies of its own, deletion would neither
// see a running turn nor wait for its lock.
SessionMethodServices methods_of(DriverRig& rig) {
  SessionMethodServices services;
  services.store = rig.t.store;
  services.active_turns = rig.services->active_turns;
  services.session_locks = rig.t.services.session_locks;
  services.pending_deleted = rig.t.services.pending_deleted;
  services.plan_flags = rig.t.services.plan_flags;
  services.pending_receipts = rig.services->pending_receipts;
  services.data_root = rig.t.root();
  services.creation.store = rig.t.store;
  // The system text that new sessions are expected to carry in their metadata.
  services.creation.system = "基础提示";
  return services;
}

TEST(SessionMethods, CreationKeepsTheIdRulesAndChecksThePersona) {
  struct Case {
    std::string id;
    std::optional<std::string> persona;
    std::optional<std::string> error;  // none: created
  };
  // The reserved prefix is matched with its dash and in lower case, so subtask and Subtask-7 pass.
  // The persona word is split at its first colon, so expert:a:b has the id a:b, and it is not
  // trimmed, so the leading space in p2 makes it invalid.
  const Case cases[] = {
      {"", std::nullopt, "empty session id"},
      {"subtask-", std::nullopt, "会话 id 不能使用保留前缀 subtask-"},
      {"subtask-7", std::nullopt, "会话 id 不能使用保留前缀 subtask-"},
      {"subtask", std::nullopt, std::nullopt},
      {"Subtask-7", std::nullopt, std::nullopt},
      {"a/b", std::nullopt, "illegal session id 'a/b'"},
      {"x..y", std::nullopt, "illegal session id 'x..y'"},
      {"com3", std::nullopt, "illegal session id 'com3'"},
      {"p1", "expert:", "人设「expert:」无效：须为 expert:<id> 或 team:<id>"},
      {"p2", " team:x", "人设「 team:x」无效：须为 expert:<id> 或 team:<id>"},
      {"p3", "team:x", "team「x」不存在或档案无效，无法召唤"},
      {"p4", "expert:a:b", std::nullopt},
  };
  DriverRig rig;
  SessionMethodServices services = methods_of(rig);
  // Stands in for the persona registries and knows one expert. No value means there is no such
  // persona, which creation turns into the p3 error.
  services.creation.persona_name = [](const PersonaRef& ref,
                                      std::string_view) -> AppResult<std::optional<std::string>> {
    if (ref.kind == PersonaKind::Expert && ref.id == "a:b") return std::optional<std::string>("审校专家");
    return std::nullopt;
  };
  for (const Case& c : cases) {
    const auto created = create_session(services.creation, c.id, c.persona);
    if (c.error) {
      ASSERT_FALSE(created) << c.id;
      EXPECT_EQ(created.error(), (AppError{AppErrorKind::BadRequest, *c.error}));
      // The store is asked only about ids without a slash and not empty. For those, a refused
      // creation must leave no session behind.
      if (!c.id.empty() && c.id.find('/') == std::string::npos) {
        EXPECT_FALSE(rig.exists(c.id)) << c.id;
      }
      continue;
    }
    ASSERT_TRUE(created) << c.id << created.error().text;
    const auto meta = rig.meta(c.id);
    ASSERT_TRUE(meta);
    // A new session has one moment for both stamps, so it does not look changed before its first
    // turn.
    EXPECT_EQ(meta->created_at, meta->updated_at);
    EXPECT_EQ(meta->event_count, 0u);
    EXPECT_EQ(meta->system, "基础提示");
    // The title comes from the persona's name. A session created without a persona stays untitled.
    EXPECT_EQ(meta->title.has_value(), c.persona.has_value()) << c.id;
  }
  const auto persona = rig.meta("p4");
  EXPECT_EQ(persona->title, "审校专家");
  // The persona's name is recorded as a manual title.
  EXPECT_EQ(persona->title_source, "manual");
  EXPECT_EQ(persona->persona, "expert:a:b");

  // An existing session stays as it is, whatever persona comes with the call.
  ASSERT_TRUE(create_session(services.creation, "p4", "team:zzz"));
  // The whole record is compared, stamps included. The persona team:zzz is unknown to the lookup,
  // yet the call succeeds, so for an existing session the persona is not checked.
  EXPECT_EQ(rig.meta("p4"), persona);
}

TEST(SessionMethods, EventsWindowCountsPositions) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> before;
    std::uint64_t start;
    std::size_t count;
  };
  // The window ends at before, or at the total if before is absent or larger, and reaches back by
  // limit but not below 0. With 120 events, 50 and 200 give 120 - 50 = 70, and 10 and 30 give 30 -
  // 10 = 20.
  const Case cases[] = {
      {50, std::nullopt, 70, 50}, {50, 200, 70, 50},       {500, std::nullopt, 0, 120},
      {10, 30, 20, 10},           {std::nullopt, 5, 0, 5},
  };
  DriverRig rig;
  std::vector<EventKind> notes;
  for (int i = 0; i < 120; ++i) notes.push_back(EventKind::Note{std::to_string(i)});
  rig.stored("s1", notes);
  const SessionMethodServices services = methods_of(rig);
  for (const Case& c : cases) {
    const auto window = get_events(services, "s1", c.limit, c.before);
    ASSERT_TRUE(window);
    EXPECT_EQ((*window)["start"], c.start);
    EXPECT_EQ((*window)["total"], 120);
    EXPECT_EQ((*window)["title"], "已命名");
    ASSERT_EQ((*window)["events"].size(), c.count);
    if (c.count > 0) {
      // start counts positions from 0 while seq counts from 1, so a window starting at 70 opens
      // with seq 71.
      EXPECT_EQ((*window)["events"][0]["seq"], c.start + 1);
    }
  }
}

TEST(SessionMethods, PolicyOverrideIsExactlyFull) {
  DriverRig rig;
  // The stored word is compared exactly: upper case does not count, and neither does another
  // policy's word.
  for (const auto& [id, word] : {std::pair{"a", "full"}, std::pair{"b", "FULL"}, std::pair{"c", "auto"}}) {
    SessionMeta meta;
    meta.id = id;
    meta.policy_override = word;
    // Saved straight to the store, so the unaccepted words really reach the reading side.
    ASSERT_TRUE(rig.t.store->save_meta(meta));
  }
  const auto full = session_policy_override(*rig.t.store, "a");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->approval, ApprovalPolicy::Full);
  // The override changes the approval policy and leaves the step limit unset.
  EXPECT_EQ(full->max_steps, std::nullopt);
  EXPECT_FALSE(session_policy_override(*rig.t.store, "b"));
  EXPECT_FALSE(session_policy_override(*rig.t.store, "c"));
  EXPECT_FALSE(session_policy_override(*rig.t.store, "nobody"));
}

TEST(SessionMethods, DeletingDuringATurnStopsItAndWritesNothingMore) {
  DriverRig rig;
  rig.stored("s1", {EventKind::Note{"旧"}});
  SessionMethodServices services = methods_of(rig);
  std::vector<std::string> memory_cleared;
  services.memory_session_deleted = [&](std::string_view id) { memory_cleared.emplace_back(id); };
  test_support::write_file(rig.t.root() / "data" / "attachments" / "s1" / "a.png", "png");
  bool active_during = false;
  std::optional<AppResult<std::string>> deleted;
  std::chrono::steady_clock::duration waited{};
  // The hook runs inside the turn's model call, and the turn cannot go on until it returns. This
  // makes the deletion overlap the turn on every run, without timing tricks.
  rig.t.scripted->on_call = [&](int) {
    active_during = turn_active(services, "s1");
    {
      // The inner block releases this lock before delete_session is called, since deletion has to
      // remove the same queue.
      std::lock_guard hold(rig.services->pending_receipts->lock);
      rig.services->pending_receipts->queues["s1"].push_back("回执");
    }
    const auto start = std::chrono::steady_clock::now();
    deleted = delete_session(services, "s1");  // the turn holds the lock: the real wait runs out
    waited = std::chrono::steady_clock::now() - start;
  };
  // The send still succeeds although its session vanishes halfway. It just reports no new events.
  const auto outcome = rig.send("s1", "你好");
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(active_during);
  // The outer value shows that the hook ran, the inner one that the deletion succeeded.
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(**deleted, "s1");
  // Deletion waits the full time for the session lock and then goes ahead without it, so a stuck
  // turn cannot keep a session alive.
  EXPECT_GE(waited, kDeleteLockWait);
  EXPECT_TRUE(outcome->new_events.empty());
  // Checked after the turn has ended: its last writes must not bring the session back.
  EXPECT_FALSE(rig.exists("s1"));
  EXPECT_FALSE(fs::exists(rig.t.root() / "data" / "attachments" / "s1"));
  EXPECT_FALSE(rig.services->pending_receipts->queues.contains("s1"));
  // The mark outlasts both the deletion and the turn.
  EXPECT_TRUE(rig.t.services.pending_deleted->contains("s1"));
  EXPECT_EQ(memory_cleared, std::vector<std::string>{"s1"});
  EXPECT_FALSE(turn_active(services, "s1"));
  // With the turn over there is nothing to cancel, and the call says so by returning false.
  EXPECT_FALSE(cancel_session(services, "s1"));

  // An idle session is deleted at once; an id the store refuses fails after the marks.
  rig.stored("s2");
  ASSERT_TRUE(delete_session(services, "s2"));
  EXPECT_FALSE(rig.exists("s2"));
  const auto illegal = delete_session(services, "a..b");
  ASSERT_FALSE(illegal);
  EXPECT_EQ(illegal.error().kind, AppErrorKind::BadRequest);
  EXPECT_TRUE(rig.t.services.pending_deleted->contains("a..b"));
}

TEST(SessionMethods, TheAssistantSessionIsMadeOnce) {
  DriverRig rig;
  const SessionMethodServices services = methods_of(rig);
  ASSERT_EQ(open_assistant_session(services), "im-assistant");
  const auto first = rig.meta("im-assistant");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "IM 助理");
  EXPECT_EQ(first->workspace_id, "default");
  EXPECT_EQ(first->system, "基础提示");
  ASSERT_EQ(open_assistant_session(services), "im-assistant");
  // Equal records, stamps included, show that the second call found the session and did not write
  // it again.
  EXPECT_EQ(rig.meta("im-assistant"), first);

  const Json path = get_session_path(services, "im-assistant");
  EXPECT_EQ(path["session_id"], "im-assistant");
  EXPECT_EQ(path["path"], base::lossy_path_text(*rig.t.store->session_path("im-assistant")));
  // An id the store refuses gives a null path in the answer, not an error.
  EXPECT_TRUE(get_session_path(services, "a/b")["path"].is_null());
}

TEST(SessionMethods, AttachmentsAreServedOnlyFromTheSessionsDirectory) {
  DriverRig rig;
  SessionMethodServices services = methods_of(rig);
  const fs::path dir = rig.t.root() / "data" / "attachments";
  // The upper-case extension checks that the type lookup ignores case.
  test_support::write_file(dir / "s1" / "A.PNG", "png");
  test_support::write_file(dir / "s1" / "notes.md", "# 笔记");
  test_support::write_file(dir / "s1" / "blob", "x");
  test_support::write_file(dir / "s2" / "b.txt", "别人的");
  test_support::write_file(rig.t.root() / "secret.txt", "机密");
  // The link itself lies in the session's directory, so its name passes. Only the place it points
  // to rules it out.
  fs::create_symlink(rig.t.root() / "secret.txt", dir / "s1" / "link.txt");

  struct Case {
    std::string session;
    std::string path;
    std::optional<std::string> mime;  // none: not found
    bool inline_image = false;
  };
  // A path must be attachments, the asking session's id and one plain file name. Another session's
  // directory, a further level such as sub, or another first part is refused even where the last
  // name exists. A name without an extension gets the general binary type.
  const Case cases[] = {
      {"s1", "attachments/s1/A.PNG", "image/png", true},
      {"s1", "attachments/s1/notes.md", "text/plain"},
      {"s1", "attachments/s1/blob", "application/octet-stream"},
      {"s1", "attachments/s2/b.txt", std::nullopt},
      {"s1", "attachments/s1/..", std::nullopt},
      {"s1", "attachments/s1/a:b", std::nullopt},
      {"s1", "attachments/s1/link.txt", std::nullopt},
      {"s1", "attachments/s1/missing.png", std::nullopt},
      {"s1", "attachments/s1/sub/A.PNG", std::nullopt},
      {"s1", "files/s1/A.PNG", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = read_attachment(services, c.session, c.path);
    if (!c.mime) {
      ASSERT_FALSE(file) << c.path;
      // Refused and missing files give the same error, so the answer does not tell whether a file
      // is there.
      EXPECT_EQ(file.error(), (AppError{AppErrorKind::NotFound, "attachment not found"})) << c.path;
      continue;
    }
    ASSERT_TRUE(file) << c.path << file.error().text;
    EXPECT_EQ(file->mime, *c.mime);
    EXPECT_EQ(file->inline_image, c.inline_image);
  }
  EXPECT_EQ(read_attachment(services, "s1", "attachments/s1/A.PNG")->bytes, (base::Bytes{'p', 'n', 'g'}));
  // The session id is checked by itself: here the path agrees with the id, yet the call fails with
  // the session error and not the attachment one.
  EXPECT_EQ(read_attachment(services, "../s1", "attachments/../s1/A.PNG").error(),
            (AppError{AppErrorKind::NotFound, "session not found"}));
  // The same path was served just above, so the error comes from the missing data root alone.
  services.data_root.reset();
  EXPECT_EQ(read_attachment(services, "s1", "attachments/s1/A.PNG").error(),
            (AppError{AppErrorKind::BadRequest, "未配置数据目录"}));
}

TEST(SessionMethods, TheRecordFormsKeepTheirKeys) {
  SessionMeta meta;
  meta.id = "s1";
  meta.created_at = StoredTime{base::SystemTime{}};
  meta.updated_at = StoredTime{base::SystemTime{}};
  // The stamp text is taken from the output itself, so the test fixes the keys and their order
  // without fixing the time format.
  const std::string stamp = serialize_session_meta_value(meta)["created_at"].dump();
  // Comparing the dumped text also pins the order of the keys and that unset fields appear as null
  // instead of being left out.
  EXPECT_EQ(
      serialize_session_meta_value(meta).dump(),
      R"({"id":"s1","title":null,"system":null,"created_at":)" + stamp + R"(,"updated_at":)" + stamp +
          R"(,"event_count":0,"workspace_id":null,"plan_mode":false,"policy_override":null,"title_source":null,"persona":null})");
  // Everything but the id keeps its default, so this also fixes what an untouched outcome reports.
  SendOutcome outcome;
  outcome.session_id = "s1";
  EXPECT_EQ(
      send_outcome_value(outcome).dump(),
      R"({"session_id":"s1","turn":0,"reason":"completed","steps":0,"final_text":null,"new_events":[]})");
}

}  // namespace
}  // namespace agent::app::session_methods_test
