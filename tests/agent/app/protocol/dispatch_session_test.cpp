// The session, title and policy commands through the protocol entry: the event window, manual
// compaction waiting for a running turn, many sends at once, renaming with its notice, and the
// session-level policy override.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/sessions/bus_event.hpp"

namespace agent::app::dispatch_session_test {
namespace {

using dispatch_rig::DispatchRig;
using namespace std::chrono_literals;

// A wait of zero only polls: it neither blocks nor takes the reply, so the caller can still call
// get() on the same future afterwards.
bool ready(const std::future<std::string>& reply) { return reply.wait_for(0s) == std::future_status::ready; }

// Writes a titled session straight into the store, past the request entry, so a test can start
// from a known log without running a turn. The meta's event_count and the log appended below must
// agree. With zero events there is a meta and an empty append. A failed ASSERT_TRUE in here
// returns from this helper alone; the calling test runs on with the failure recorded.
void stored_session(DispatchRig& rig, const std::string& id, std::size_t events) {
  SessionMeta meta;
  meta.id = id;
  meta.title = "已命名";
  meta.event_count = events;
  ASSERT_TRUE(rig.app->store->save_meta(meta));
  std::vector<SessionEvent> log;
  // Sequence numbers start at 1 and note texts at 0: with ten events, seq 1 holds "n0" and seq 10
  // holds "n9". A note's number is thus its index in the log, which is what the window test
  // compares with `start`.
  for (std::uint64_t seq = 1; seq <= events; ++seq)
    log.push_back(SessionEvent{seq, base::SystemTime{}, EventKind::Note{"n" + std::to_string(seq - 1)}});
  ASSERT_TRUE(rig.app->store->append_events(id, log));
}

TEST(DispatchSessions, EventWindowOverTenEntries) {
  DispatchRig rig;
  stored_session(rig, "s1", 10);
  struct Case {
    const char* fields;
    std::uint64_t start;
    std::vector<std::string> notes;
  };
  // `before` is an exclusive index and `limit` counts back from it: 5 with limit 3 gives indexes
  // 2, 3 and 4, so start is 2. A `before` past the end counts as the end (50 becomes 10, start 7),
  // and a limit above the total stops at 0.
  const Case cases[] = {
      {"", 0, {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
      {R"(,"limit":3)", 7, {"n7", "n8", "n9"}},
      {R"(,"limit":3,"before":5)", 2, {"n2", "n3", "n4"}},
      {R"(,"limit":3,"before":50)", 7, {"n7", "n8", "n9"}},
      {R"(,"limit":20)", 0, {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}},
  };
  for (const Case& c : cases) {
    // The fields are spliced in behind session_id, which is why each non-empty case starts with
    // its own comma and the empty one leaves the request valid.
    const base::Json reply = DispatchRig::parse(
        rig.request(std::string(R"({"cmd":"get_events","session_id":"s1")") + c.fields + "}"));
    const base::Json& data = reply["data"];
    // The total is that of the whole log, whatever the window holds.
    EXPECT_EQ(data["total"], 10) << c.fields;
    EXPECT_EQ(data["start"], c.start) << c.fields;
    EXPECT_EQ(data["title"], "已命名") << c.fields;
    std::vector<std::string> notes;
    for (const base::Json& event : data["events"]) notes.push_back(event["text"].get<std::string>());
    EXPECT_EQ(notes, c.notes) << c.fields;
  }
}

// A send whose model never answers holds its session until the model client gives up.
constexpr auto kHeldTurn = std::chrono::seconds(5);

TEST(DispatchSessions, CompactWaitsForTheRunningSendOfItsSession) {
  DispatchRig rig(dispatch_rig::WithPortal::No, kHeldTurn);
  // Answers are used in the order they are queued: the send takes the hanging one, the compaction
  // the summary. The wait below keeps that order, since compact is started only once the send's
  // request has reached the model.
  rig.chat->answer(fakes::ScriptedAnswer().hang());
  rig.chat->script({"旧对话的摘要"});
  std::future<std::string> send = rig.start(R"({"cmd":"send","session_id":"s1","text":"你好"})");
  ASSERT_TRUE(DispatchRig::until([&] { return rig.chat->requests().size() == 1; }));
  std::future<std::string> compact = rig.start(R"({"cmd":"compact","session_id":"s1","focus":"  "})");
  // Read before asking whether the turn is active. A compaction seen finished now, with the turn
  // still active later, must have overtaken it. Asked the other way round, the turn could end and
  // the compaction finish between the two reads, and a correct run would fail.
  const bool compacted_early = ready(compact);
  const bool turn_running =
      rig.request(R"({"cmd":"turn_active","session_id":"s1"})") == R"({"ok":true,"data":{"active":true}})";
  EXPECT_FALSE(compacted_early && turn_running);

  const base::Json sent = DispatchRig::parse(send.get());
  EXPECT_EQ(sent["data"]["session_id"], "s1");
  // The scripted summary has 6 characters, 18 bytes in UTF-8, so the count is of characters.
  // Comparing parsed JSON leaves the order of the keys free.
  EXPECT_EQ(DispatchRig::parse(compact.get()),
            base::Json::parse(R"({"ok":true,"data":{"compacted":true,"summary_chars":6}})"));

  // The compaction came after the turn: its event follows the turn's in one numbering.
  auto loaded = rig.app->store->load_session("s1");
  ASSERT_TRUE(loaded);
  const std::vector<SessionEvent>& events = loaded->log.events;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind.name(), "compacted");
  // Two writers numbering on their own would show here as a repeated or skipped seq.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  EXPECT_EQ(rig.app->store->load_meta("s1")->value().event_count, events.size());
}

TEST(DispatchSessions, TenSendsAndAListingAllAnswerTheListingFirst) {
  DispatchRig rig(dispatch_rig::WithPortal::No, kHeldTurn);
  constexpr std::size_t kSessions = 10;
  for (std::size_t i = 0; i < kSessions; ++i) rig.chat->answer(fakes::ScriptedAnswer().hang());
  std::vector<std::future<std::string>> sends;
  for (std::size_t i = 0; i < kSessions; ++i)
    sends.push_back(rig.start(R"({"cmd":"send","session_id":"s)" + std::to_string(i) + R"(","text":"hi"})"));
  // All ten requests must be held by the model at the same moment. If one session's turn waited
  // for another's, the count would not reach ten while the first was hanging.
  ASSERT_TRUE(DispatchRig::until([&] { return rig.chat->requests().size() == kSessions; }));

  const base::Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_sessions"})"));
  EXPECT_EQ(listed["data"]["sessions"].size(), kSessions);
  std::size_t answered_before_listing = 0;
  for (const auto& send : sends) answered_before_listing += ready(send) ? 1 : 0;
  // One send still pending is enough to show that the listing did not wait for them all; on a slow
  // machine some held turns may already have given up.
  EXPECT_LT(answered_before_listing, kSessions);

  for (std::size_t i = 0; i < kSessions; ++i) {
    // Each future must carry its own session's id, so replies of concurrent sends are not mixed
    // up.
    const base::Json reply = DispatchRig::parse(sends[i].get());
    EXPECT_EQ(reply["data"]["session_id"], "s" + std::to_string(i)) << reply;
  }
}

// The model refuses the first turn for its length; the compacted retry answers. The reply's final
// text is the retry's answer alone: the refusal stays only as the first turn's note.
TEST(DispatchSessions, AnOverflowRetryRepliesWithTheRetrysTextAlone) {
  DispatchRig rig;
  stored_session(rig, "s1", 2);
  // Three answers are used in turn: the refusal goes to the first attempt, the next is the summary
  // for the compaction, the last answers the retry.
  rig.chat->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(
      400, "application/json",
      R"({"error":{"message":"This model's maximum context length is 8192 tokens","code":"context_length_exceeded"}})")));
  rig.chat->script({"压缩后的摘要"});
  rig.chat->script({"重试的回答"});
  const base::Json reply =
      DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"再来"})"));
  ASSERT_EQ(reply["ok"], true) << reply;
  const base::Json& data = reply["data"];
  EXPECT_EQ(data["final_text"], "重试的回答");
  EXPECT_EQ(data["reason"], "completed");
  std::vector<std::string> kinds;
  for (const base::Json& event : data["new_events"]) kinds.push_back(event["kind"].get<std::string>());
  // The user's message appears twice because the retry is a turn of its own after the compaction.
  // The two notes stored beforehand are not among the new events; the single note here is the
  // refusal.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"turn_started", "user_message", "note", "turn_ended", "compacted",
                                      "turn_started", "user_message", "model_message", "turn_ended"}));
  // Refused turn, summary, retry: a fourth request would mean that something was asked again.
  EXPECT_EQ(rig.chat->requests().size(), 3u);
}

TEST(DispatchSessions, TitleRulesAndTheTitleNoticeOnTheBus) {
  DispatchRig rig;
  stored_session(rig, "s1", 0);
  const auto title = [&](const std::string& id, const std::string& text) {
    return rig.request(R"({"cmd":"set_session_title","session_id":")" + id + R"(","title":")" + text + "\"}");
  };
  // Sixty characters of three bytes each, 180 bytes: the limit of 60 holds only if characters are
  // counted.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "题";
  EXPECT_EQ(title("s1", "   "),
            R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 标题不能为空"}})");
  EXPECT_EQ(
      title("s1", sixty + "题"),
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 标题过长（上限 60 字符）"}})");
  EXPECT_EQ(title("nope", "x"),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: session 'nope'"}})");

  // Subscribed after the refused titles and before the accepted one, so the first item received
  // belongs to the rename below.
  BusReceiver receiver = rig.app->bus.subscribe();
  // With its two blanks the text has 62 characters and is still accepted: blanks are trimmed
  // before the length is checked, and the trimmed title is what gets stored.
  EXPECT_EQ(title("s1", " " + sixty + " "),
            R"({"ok":true,"data":{"session_id":"s1","title":")" + sixty + "\"}}");
  const SessionMeta meta = rig.app->store->load_meta("s1")->value();
  EXPECT_EQ(meta.title, sixty);
  EXPECT_EQ(meta.title_source, "manual");
  // The notice went out before the reply.
  auto item = receiver.try_receive();
  ASSERT_TRUE(item);
  // The pointer leads into `item`, which has to outlive each use of `notice` and `changed`.
  const BusEvent* notice = std::get_if<BusEvent>(&*item);
  ASSERT_NE(notice, nullptr);
  std::string text;
  serialize_bus_event(text, *notice);
  // Stored events count from 1; a seq of 0 marks the notice as standing outside the log's
  // numbering.
  EXPECT_EQ(notice->event.seq, 0u);
  const auto* changed = std::get_if<EventKind::SessionTitleChanged>(&notice->event.kind);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->title, sixty);
  EXPECT_EQ(text, R"({"session_id":"s1","parent":null,"topic":"titles","event":)" +
                      write_session_event(notice->event) + "}");
}

TEST(DispatchSessions, APersonaIsCheckedBoundOnceAndTitlesOnlyAnUntitledSession) {
  DispatchRig rig;
  ASSERT_EQ(DispatchRig::parse(rig.request(
                R"({"cmd":"save_expert","profile":{"id":"x","name":"分析师","prompt":"你是分析师"}})"))["ok"],
            true);
  const auto bind = [&](const std::string& id, const std::string& persona) {
    return rig.request(R"({"cmd":"set_session_persona","session_id":")" + id + R"(","persona":")" + persona +
                       "\"}");
  };
  const auto refused = [](const std::string& text) {
    return R"({"ok":false,"error":{"code":"bad_request","message":"bad request: )" + text + R"("}})";
  };
  // A missing id, a capital letter, another prefix and no prefix are all refused. The session s1
  // is not stored yet, so these replies also show that the persona is checked before the session
  // is looked up.
  for (const std::string bad : {"expert:", "Expert:x", "agent:x", "x"})
    EXPECT_EQ(bind("s1", bad), refused("人设「" + bad + "」无效：须为 expert:<id> 或 team:<id>")) << bad;
  EXPECT_EQ(bind("s1", "expert:nobody"), refused("expert「nobody」不存在或档案无效，无法召唤"));
  // Only with a valid persona does the missing session become the error.
  EXPECT_EQ(bind("ghost", "expert:x"),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: session 'ghost'"}})");

  // An untitled session takes the persona's name and announces it; a titled one keeps its title.
  SessionMeta untitled;
  untitled.id = "s1";
  ASSERT_TRUE(rig.app->store->save_meta(untitled));
  stored_session(rig, "s2", 0);
  // The subscription must exist before the binding, or its title notice would be missed.
  BusReceiver receiver = rig.app->bus.subscribe();
  const base::Json bound = DispatchRig::parse(bind("s1", "expert:x"));
  ASSERT_EQ(bound["ok"], true) << bound;
  const SessionMeta first = rig.app->store->load_meta("s1")->value();
  EXPECT_EQ(first.persona, "expert:x");
  EXPECT_EQ(first.title, "分析师");
  EXPECT_EQ(first.title_source, "manual");
  auto item = receiver.try_receive();
  ASSERT_TRUE(item);
  const BusEvent* notice = std::get_if<BusEvent>(&*item);
  ASSERT_NE(notice, nullptr);
  const auto* changed = std::get_if<EventKind::SessionTitleChanged>(&notice->event.kind);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->title, "分析师");
  ASSERT_EQ(DispatchRig::parse(bind("s2", "expert:x"))["ok"], true);
  EXPECT_EQ(rig.app->store->load_meta("s2")->value().title, "已命名");

  // A session created with a persona finds it the same way.
  EXPECT_EQ(rig.request(R"({"cmd":"create_session","id":"s3","persona":"expert:x"})"),
            R"({"ok":true,"data":{"session_id":"s3"}})");
  EXPECT_EQ(rig.app->store->load_meta("s3")->value().title, "分析师");

  // The binding is made once: the same persona again is refused as well.
  EXPECT_EQ(bind("s1", "expert:x"), refused("该会话已绑定专家，不能更换或移除"));
}

TEST(DispatchSessions, PolicyForTheAgentAndFullOnlyForOneSession) {
  DispatchRig rig;
  const std::string allowed = "never|on-request|unless-trusted|auto|full";
  EXPECT_EQ(rig.request(R"({"cmd":"set_policy","approval":"full"})"),
            R"({"ok":true,"data":{"approval":"full"}})");
  EXPECT_EQ(rig.request(R"({"cmd":"set_policy","approval":"never"})"),
            R"({"ok":true,"data":{"approval":"never"}})");
  EXPECT_EQ(rig.app->agent->policy_snapshot().approval, ApprovalPolicy::Never);
  // Values are matched by exact case, and an empty string is refused like an unknown one.
  for (const char* bad : {"FULL", ""}) {
    const base::Json reply =
        DispatchRig::parse(rig.request(std::string(R"({"cmd":"set_policy","approval":")") + bad + "\"}"));
    const std::string message = reply["error"]["message"].get<std::string>();
    EXPECT_EQ(reply["error"]["code"], "bad_request");
    // Only the start of the message is fixed; the text after the last colon is left open.
    EXPECT_TRUE(message.starts_with("bad request: approval 无效（合法值：" + allowed + "）：")) << message;
  }
  // The global form accepts "auto", but with a session_id it is refused for its value, even though
  // this session does not exist.
  EXPECT_EQ(
      rig.request(R"({"cmd":"set_policy","approval":"auto","session_id":"ghost"})"),
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 会话级覆盖仅支持 full（全局档请不带 session_id 调用）"}})");

  stored_session(rig, "s1", 0);
  const std::string full = R"({"cmd":"set_policy","approval":"full","session_id":"s1"})";
  EXPECT_EQ(rig.request(full), R"({"ok":true,"data":{"session_id":"s1","approval":"full","changed":true}})");
  EXPECT_EQ(rig.app->store->load_meta("s1")->value().policy_override, "full");
  // Setting the same override again succeeds and reports that nothing changed.
  EXPECT_EQ(rig.request(full), R"({"ok":true,"data":{"session_id":"s1","approval":"full","changed":false}})");
  EXPECT_EQ(rig.request(R"({"cmd":"set_policy","approval":"full","session_id":"ghost"})"),
            R"({"ok":true,"data":{"session_id":"ghost","approval":"full","changed":false}})");
  // The outer result is the load, the inner optional the meta: the request for an unknown session
  // answered ok but must not have created one.
  EXPECT_FALSE(rig.app->store->load_meta("ghost")->has_value());
}

}  // namespace
}  // namespace agent::app::dispatch_session_test
