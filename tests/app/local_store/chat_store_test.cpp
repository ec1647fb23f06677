/*
 * Exercises the chat store from end to end: appending, paging, searching, marking delivery status,
 * settling unsent copies and counting unread messages. Messages go in as JSON text and come back
 * as JSON text, so most tests append, query and compare ids. Each user has a database file of its
 * own under chats, and a conversation keeps its messages in storage order up to a fixed ceiling. A
 * few tests open that file directly to plant or inspect rows, and one kills a writing process to
 * check what is left on disk.
 */
#include "app/local_store/chat_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/local_store/sqlite_db.hpp"
#include "app/local_store/temp_dir.hpp"

namespace app::local_store {
namespace {

using nlohmann::ordered_json;

// Both keys are already trimmed lower-case hex, so they equal the normalised form that the store
// answers with.
const std::string kUser = "ab12";
const std::string kConv = "cd34";

class ChatStoreTest : public ::testing::Test {
 protected:
  const std::filesystem::path& dir() const { return tmp_.path(); }

  // Adds n messages in a single batch, numbered from the given start, with ts equal to the number.
  // All of them must be new to the conversation, or the count check fails. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void append_n(int n, const std::string& conv = kConv, int from = 0) {
    ordered_json list = ordered_json::array();
    for (int i = from; i < from + n; ++i)
      list.push_back({{"id", "m" + std::to_string(i)}, {"body", "hello " + std::to_string(i)}, {"ts", i}});
    auto added = chat_append_many(dir(), kUser, conv, list.dump());
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_EQ(*added, static_cast<std::uint32_t>(n));
  }

  // Reduces a page to its ids in order. Messages that are not objects, or have no id, show as a
  // question mark so that they still count.
  static std::vector<std::string> ids_of(const std::string& text) {
    std::vector<std::string> ids;
    for (const auto& m : ordered_json::parse(text))
      ids.push_back(m.is_object() ? m.value("id", std::string("?")) : std::string("?"));
    return ids;
  }

  // The upper end is left out: range(997, 1000) gives m997, m998 and m999.
  static std::vector<std::string> range(int from, int to) {
    std::vector<std::string> ids;
    for (int i = from; i < to; ++i) ids.push_back("m" + std::to_string(i));
    return ids;
  }

  local_store_test::TempDir tmp_;
};

TEST_F(ChatStoreTest, AppendStoresOnceAndKeepsBodyText) {
  auto first = chat_append(dir(), kUser, kConv, R"({"id":"x","ts":5, "body":"hi"})");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(*first);
  auto again = chat_append(dir(), kUser, kConv, R"({"id":"x","ts":6,"body":"changed"})");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The first version stays. The text is stored compactly, without the space after the comma, but
  // with the members in their given order.
  EXPECT_EQ(*chat_tail(dir(), kUser, kConv, 10), R"([{"id":"x","ts":5,"body":"hi"}])");
  // The same id in another conversation is a new message.
  EXPECT_TRUE(*chat_append(dir(), kUser, "ef", R"({"id":"x"})"));
}

TEST_F(ChatStoreTest, GeneratedIdsAndNonObjectMessages) {
  // A message without an id gets one from its ts, or 0 without a ts, and its position in the call.
  // Two equal messages in one batch therefore both stay, while a repeat at the same position in a
  // later call is taken for a duplicate.
  auto added = chat_append_many(dir(), kUser, kConv, R"([{"ts":42},{"ts":42},7])");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 3u);                                            // m42-0, m42-1, m0-2
  EXPECT_TRUE(*chat_append(dir(), kUser, kConv, "7"));              // m0-0 is new ...
  EXPECT_FALSE(*chat_append(dir(), kUser, kConv, "7"));             // ... once
  EXPECT_FALSE(*chat_append(dir(), kUser, kConv, R"({"ts":42})"));  // m42-0 is not
  EXPECT_EQ(*chat_tail(dir(), kUser, kConv, 10), R"([{"ts":42},{"ts":42},7,7])");
}

TEST_F(ChatStoreTest, ArgumentErrorsInOrder) {
  struct Case {
    std::string user, conv, msg, error;
  };
  const std::vector<Case> cases = {
      {"", kConv, "{}", "bad_user"},
      {"ab/12", kConv, "{}", "bad_user"},
      {std::string(129, 'a'), kConv, "{}", "bad_user"},
      {"ab12", "xyz", "{", "bad_conv"},
      {"ab12", kConv, "{", "bad_json"},
      {"ab12", kConv, "", "bad_json"},
  };
  for (const auto& c : cases) {
    auto r = chat_append(dir(), c.user, c.conv, c.msg);
    ASSERT_FALSE(r) << c.user << " " << c.conv;
    EXPECT_EQ(r.error().message, c.error) << c.user << " " << c.conv << " " << c.msg;
  }
  EXPECT_EQ(chat_append_many(dir(), kUser, kConv, "{}").error().message, "bad_json");
}

TEST_F(ChatStoreTest, AppendManySizeLimitComesFirst) {
  // Blank padding between the brackets brings the text to exactly the limit while it stays an
  // empty array, so it is accepted and adds nothing.
  std::string exact = "[" + std::string(kMaxAppendManyBytes - 2, ' ') + "]";
  auto ok = chat_append_many(dir(), kUser, kConv, exact);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, 0u);
  // A fresh directory shows that the refusal comes before the store is touched: no chats folder
  // appears. The user is invalid too, so the size is checked ahead of it.
  local_store_test::TempDir other;
  auto big = chat_append_many(other.path(), "not hex", kConv, exact + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "too_large");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "chats"));
}

TEST_F(ChatStoreTest, TailBeforeAroundPages) {
  append_n(1000);
  EXPECT_EQ(ids_of(*chat_tail(dir(), kUser, kConv, 3)), range(997, 1000));
  // Page limits are clamped rather than refused: 0 becomes 1, and 500 becomes 200.
  EXPECT_EQ(ids_of(*chat_tail(dir(), kUser, kConv, 0)), range(999, 1000));
  EXPECT_EQ(ids_of(*chat_tail(dir(), kUser, kConv, 500)).size(), 200u);

  // The position counts from 0 and is itself left out. From 3 only m0 to m2 remain, and a position
  // past the end, such as 5000, gives the newest messages.
  EXPECT_EQ(*chat_before(dir(), kUser, kConv, 0, 40), "[]");
  EXPECT_EQ(ids_of(*chat_before(dir(), kUser, kConv, 3, 40)), range(0, 3));
  EXPECT_EQ(ids_of(*chat_before(dir(), kUser, kConv, 500, 2)), range(498, 500));
  EXPECT_EQ(ids_of(*chat_before(dir(), kUser, kConv, 5000, 2)), range(998, 1000));

  // Half the limit goes before the wanted message: 999 - 40 = 959, and only 41 messages are left
  // from there. For m10 the start stops at 0 and the page is still filled to 80.
  auto around = ordered_json::parse(*chat_around(dir(), kUser, kConv, "m999", 80));
  EXPECT_EQ(around["start"], 959);
  EXPECT_EQ(around["msgs"].size(), 41u);
  around = ordered_json::parse(*chat_around(dir(), kUser, kConv, "m10", 80));
  EXPECT_EQ(around["start"], 0);
  EXPECT_EQ(around["msgs"].size(), 80u);
  around = ordered_json::parse(*chat_around(dir(), kUser, kConv, "m500", 10));
  EXPECT_EQ(around["start"], 495);
  EXPECT_EQ(around["msgs"][5]["id"], "m500");
  // An unknown message or conversation gives an empty page, not an error.
  EXPECT_EQ(*chat_around(dir(), kUser, kConv, "nope", 80), R"({"start":0,"msgs":[]})");
  EXPECT_EQ(*chat_around(dir(), kUser, "ee", "m1", 80), R"({"start":0,"msgs":[]})");
}

TEST_F(ChatStoreTest, OrderIsStorageOrderNotTimestamp) {
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"late","ts":100})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"early","ts":1})"));
  EXPECT_EQ(ids_of(*chat_tail(dir(), kUser, kConv, 10)), (std::vector<std::string>{"late", "early"}));
}

TEST_F(ChatStoreTest, ConversationIsTrimmedToItsCeiling) {
  append_n(10000);
  EXPECT_TRUE(*chat_append(dir(), kUser, kConv, R"({"id":"new"})"));
  auto open = ordered_json::parse(*chat_open(dir(), kUser));
  EXPECT_EQ(open["convos"][kConv]["count"], 10000);
  // Position 0 is now m1, because storing the new message pushed out m0. The next 50 push out m1
  // to m50, which leaves m51 first.
  EXPECT_EQ(ids_of(*chat_before(dir(), kUser, kConv, 1, 1)), range(1, 2));
  append_n(50, kConv, 20000);
  EXPECT_EQ(ids_of(*chat_before(dir(), kUser, kConv, 1, 1)), range(51, 52));
  // A duplicate runs no trim and answers false.
  EXPECT_FALSE(*chat_append(dir(), kUser, kConv, R"({"id":"new"})"));
}

TEST_F(ChatStoreTest, SearchMatchesMessageTextOnly) {
  // Ids, senders, times and the media kind carry words that the queries below look for, so a
  // search over the raw JSON would find too much.
  const std::vector<std::string> msgs = {
      R"({"id":"a","from":"ff","ts":1,"body":"see you FROM home"})",
      R"({"id":"b","from":"ff","ts":2,"body":"snake_case name"})",
      R"({"id":"c","from":"ff","ts":3,"body":"100% sure"})",
      R"({"id":"d","from":"ff","ts":4,"body":"abc","media":{"kind":"file","name":"report.pdf","text":"caption"}})",
      R"({"id":"e","from":"ff","ts":5,"body":"quote \" and back\\slash"})",
      R"("a bare string message")",
      R"({"id":"f","from":"ff","ts":6,"body":"你好世界"})",
  };
  for (const auto& m : msgs) ASSERT_TRUE(chat_append(dir(), kUser, kConv, m));
  struct Case {
    std::string q;
    std::vector<std::string> ids;
  };
  // The search works on decoded text: the query k\s finds the message whose JSON writes that
  // backslash twice.
  const std::vector<Case> cases = {
      {"from", {"a"}},                                            // the member name "from" never matches
      {"ts", {}},                                                 // nor does "ts"
      {"_", {"b"}},                                               // "_" is literal
      {"%", {"c"}},                                               // so is "%"
      {"e_c", {"b"}},     {"s_ke", {}},    {"  Snake  ", {"b"}},  // trimmed, letters without case
      {"report", {"d"}},                                          // file name and caption count
      {"caption", {"d"}}, {"file", {}},                           // the media kind does not
      {"\"", {"e"}},      {"k\\s", {"e"}}, {"bare", {"?"}},
      {"世界", {"f"}},    {"ff", {}},  // ids are no message text
  };
  for (const auto& c : cases) {
    auto r = chat_search(dir(), kUser, kConv, c.q, 80);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ids_of(*r), c.ids) << "query " << c.q;
  }
  EXPECT_EQ(ids_of(*chat_search(dir(), kUser, kConv, "", 80)).size(), msgs.size());
  // A blank query is trimmed to an empty one and matches everything; the last message has no space
  // in its text and is still found. The limit then keeps the two newest.
  EXPECT_EQ(ids_of(*chat_search(dir(), kUser, kConv, " ", 2)), (std::vector<std::string>{"?", "f"}));
}

TEST_F(ChatStoreTest, SearchPageIsNewestMatchesOldestFirst) {
  append_n(300);
  // The limit stops at 80 here, so 300 matches give m220 to m299.
  EXPECT_EQ(ids_of(*chat_search(dir(), kUser, kConv, "hello", 500)), range(220, 300));
  // Limit 0 still gives one message. The newest text containing the query is that of m199.
  EXPECT_EQ(ids_of(*chat_search(dir(), kUser, kConv, "hello 1", 0)), range(199, 200));
}

TEST_F(ChatStoreTest, MarkByIdAndByGramId) {
  const std::string me = "aa";
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"s1","from":"aa","status":0})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"s2","from":"bb","status":0})"));
  constexpr std::uint64_t kBig = 18446744073709551615ull;  // beyond int64 and double precision

  // By id: sets status and gramId (as a string), whatever the status was.
  EXPECT_TRUE(*chat_mark(dir(), kUser, kConv, "s1", kBig, 1, me));
  // A mark by id does not ask who sent the message: s2 comes from bb and is marked all the same.
  EXPECT_TRUE(*chat_mark(dir(), kUser, kConv, "s2", kBig - 1, 1, me));
  auto tail = ordered_json::parse(*chat_tail(dir(), kUser, kConv, 10));
  EXPECT_EQ(tail[0]["gramId"], "18446744073709551615");
  EXPECT_EQ(tail[0]["status"], 1);

  // By gram id: raises the status of my own message with exactly that id.
  EXPECT_TRUE(*chat_mark(dir(), kUser, kConv, "", kBig, 2, me));
  EXPECT_FALSE(*chat_mark(dir(), kUser, kConv, "", kBig, 1, me));                    // never lowers
  EXPECT_FALSE(*chat_mark(dir(), kUser, kConv, "", kBig - 1, 2, me));                // not mine
  EXPECT_FALSE(*chat_mark(dir(), kUser, kConv, "", 1844674407370955161ull, 2, me));  // a prefix
  // The three refused marks must have changed nothing, so s2 still has status 1.
  tail = ordered_json::parse(*chat_tail(dir(), kUser, kConv, 10));
  EXPECT_EQ(tail[0]["status"], 2);
  EXPECT_EQ(tail[1]["status"], 1);
  EXPECT_TRUE(*chat_mark(dir(), kUser, kConv, "s1", kBig, -1, me));  // by id it may lower

  // Integer gram ids written by the page match too, 2^63 and above included.
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"s3","from":"aa","gramId":9223372036854775808})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"s4","from":"aa","gramId":77,"status":1})"));
  EXPECT_TRUE(*chat_mark(dir(), kUser, kConv, "", 9223372036854775808ull, 2, me));
  EXPECT_TRUE(*chat_mark(dir(), kUser, kConv, "", 77, 2, me));
  tail = ordered_json::parse(*chat_tail(dir(), kUser, kConv, 10));
  EXPECT_EQ(tail[2]["status"], 2);
  // A mark by gram id changes only the status. The gramId stays the number the page wrote, not a
  // string as after a mark by id.
  EXPECT_EQ(tail[2]["gramId"].get<std::uint64_t>(), 9223372036854775808ull);
  EXPECT_EQ(tail[3]["status"], 2);
}

// The copies a page left "sending": only this identity's, only status 0, only made before the page
// that asks started, over every conversation; a mark takes a copy out.
TEST_F(ChatStoreTest, SendingCopiesLeftByAnEarlierPage) {
  const std::string me = "aa";
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"l1","from":"aa","ts":10,"status":0})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"l2","from":"aa","ts":11,"status":1,"gramId":"4"})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"p1","from":"bb","ts":12,"status":0})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"r1","from":"bb","ts":13,"body":"\"status\":0"})"));
  ASSERT_TRUE(chat_append(dir(), kUser, "ef", R"({"id":"l3","from":"aa","ts":14,"status":0})"));
  ASSERT_TRUE(chat_append(dir(), kUser, "ef", R"({"id":"l4","from":"aa","ts":99,"status":0})"));
  // The last argument is the time limit: l4 with ts 99 is too new. l2 already has a status, p1 is
  // from someone else, and r1 merely mentions a status in its body.
  auto sending = chat_sending(dir(), kUser, me, 50);
  ASSERT_TRUE(sending) << sending.error().message;
  std::vector<std::string> found;
  for (const auto& c : *sending) found.push_back(c.conv + "/" + c.id);
  EXPECT_EQ(found, (std::vector<std::string>{"cd34/l1", "ef/l3"}));

  // Marking the copy as failed, with status -1 and no gram id, is enough to take it off the list.
  ASSERT_TRUE(*chat_mark(dir(), kUser, kConv, "l1", 0, -1, me));
  EXPECT_EQ(chat_sending(dir(), kUser, me, 50)->size(), 1u);
  EXPECT_TRUE(chat_sending(dir(), "ef56", me, 50)->empty()) << "another identity's store";
}

// Settling answers the copies it marked: one pushed out of the store while its send was awaited
// (newer messages past the cap) is not answered, so the page never shows a mark the store lacks.
TEST_F(ChatStoreTest, SettlingAnswersOnlyTheCopiesItMarked) {
  const std::string me = "aa";
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"l1","from":"aa","ts":1,"status":0})"));
  ASSERT_TRUE(chat_append(dir(), kUser, "ef", R"({"id":"l2","from":"aa","ts":2,"status":0})"));
  ASSERT_TRUE(chat_append(dir(), kUser, "ef", R"({"id":"l3","from":"aa","ts":3,"status":0})"));
  auto sending = chat_sending(dir(), kUser, me, 50);
  ASSERT_TRUE(sending && sending->size() == 3u);
  // A full conversation's worth of newer messages leaves no room for l1, which was the oldest
  // there. The other conversation is not affected.
  append_n(static_cast<int>(kMaxConversationMessages), kConv, 10);  // l1 goes
  // Pairs each copy with the gram id its send returned. A nonzero id settles as status 1 with that
  // gramId stored as a string; 0 settles as status -1.
  std::vector<SettledCopy> copies{{(*sending)[0], 41}, {(*sending)[1], 42}, {(*sending)[2], 0}};
  auto settled = chat_settle_marks(dir(), kUser, me, copies);
  ASSERT_TRUE(settled) << settled.error().message;
  std::vector<std::string> answered;
  for (const auto& c : *settled)
    answered.push_back(c.copy.conv + "/" + c.copy.id + "/" + std::to_string(c.gram_id));
  EXPECT_EQ(answered, (std::vector<std::string>{"ef/l2/42", "ef/l3/0"}));
  const auto stored = ordered_json::parse(*chat_tail(dir(), kUser, "ef", 10));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["status"], 1);
  EXPECT_EQ(stored[0]["gramId"], "42");
  EXPECT_EQ(stored[1]["status"], -1);
  EXPECT_TRUE(chat_sending(dir(), kUser, me, 50)->empty());
}

TEST(GramIdArgument, AcceptsDecimalStringsAndUnsignedIntegers) {
  EXPECT_EQ(gram_id_from_json(ordered_json("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(gram_id_from_json(ordered_json(18446744073709551615ull)), 18446744073709551615ull);
  EXPECT_EQ(gram_id_from_json(ordered_json(0)), 0u);
  // One above the largest 64-bit value is refused instead of wrapping round to 0.
  EXPECT_FALSE(gram_id_from_json(ordered_json("18446744073709551616")));
  EXPECT_FALSE(gram_id_from_json(ordered_json("-1")));
  EXPECT_FALSE(gram_id_from_json(ordered_json("")));
  EXPECT_FALSE(gram_id_from_json(ordered_json(-1)));
  EXPECT_FALSE(gram_id_from_json(ordered_json(1.5)));
}

TEST_F(ChatStoreTest, UnreadCountersAndOpen) {
  EXPECT_EQ(*chat_open(dir(), kUser), R"({"v":2,"unread":{},"convos":{}})");
  // Only ab survives, in lower case. The key zz is not hex, and counts of 0, 2.5 and -1 are
  // dropped without failing the save.
  ASSERT_TRUE(chat_unread_save(dir(), kUser, R"({"AB":3,"zz":5,"cd":0,"ef":2.5,"12":-1})"));
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"1","body":"x"})"));
  EXPECT_EQ(*chat_open(dir(), kUser),
            R"({"v":2,"unread":{"ab":3},"convos":{"cd34":{"count":1,"last":{"id":"1","body":"x"}}}})");
  // A failing save keeps the old counters.
  auto dup = chat_unread_save(dir(), kUser, R"({"AB":1,"ab":2})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos);
  EXPECT_EQ(ordered_json::parse(*chat_open(dir(), kUser))["unread"], ordered_json({{"ab", 3}}));
  // Valid JSON that is not an object clears the counters, unlike broken JSON, which is refused. A
  // count is stored before each round so that the clearing can be seen.
  for (const char* empty : {"[]", "7"}) {
    ASSERT_TRUE(chat_unread_save(dir(), kUser, R"({"ab":1})"));
    ASSERT_TRUE(chat_unread_save(dir(), kUser, empty));
    EXPECT_EQ(ordered_json::parse(*chat_open(dir(), kUser))["unread"], ordered_json::object());
  }
  EXPECT_EQ(chat_unread_save(dir(), kUser, "{").error().message, "bad_json");
}

TEST_F(ChatStoreTest, UsersAreIsolatedAndKeysNormalised) {
  ASSERT_TRUE(chat_append(dir(), " AB12 ", "CD34\t", R"({"id":"1"})"));
  EXPECT_EQ(ids_of(*chat_tail(dir(), "ab12", "cd34", 10)), (std::vector<std::string>{"1"}));
  EXPECT_EQ(*chat_tail(dir(), "ab13", "cd34", 10), "[]");
  EXPECT_TRUE(std::filesystem::exists(dir() / "chats" / "ab12.db"));
  // Reading is enough to create a user's database file; nothing was appended for ab13.
  EXPECT_TRUE(std::filesystem::exists(dir() / "chats" / "ab13.db"));
}

TEST_F(ChatStoreTest, UnparsableStoredBodyIsLeftOut) {
  ASSERT_TRUE(chat_append(dir(), kUser, kConv, R"({"id":"ok"})"));
  {
    auto db = open_chats_db(dir(), kUser);
    ASSERT_TRUE(db);
    // Written straight into the table, since chat_append refuses broken JSON.
    ASSERT_TRUE(db->exec("INSERT INTO msg VALUES ('cd34','bad',0,5,'{broken')"));
  }
  EXPECT_EQ(ids_of(*chat_tail(dir(), kUser, kConv, 10)), (std::vector<std::string>{"ok"}));
  // The broken row is the last message, and null is answered for it instead of falling back to the
  // one before.
  EXPECT_EQ(ordered_json::parse(*chat_open(dir(), kUser))["convos"][kConv]["last"], nullptr);
}

// A process killed while it appends leaves a database that opens, passes its integrity check
// and holds a prefix of the appended messages.
TEST_F(ChatStoreTest, KilledWriterLeavesReadableDatabase) {
  // Creates the database before the fork, so the child only appends to an existing store.
  ASSERT_TRUE(chat_open(dir(), kUser));
  // The pipe tells the parent when enough batches have been written.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child appends until it is killed. It leaves with _exit on failure, so no destructors or
  // exit handlers inherited from the parent run in it.
  if (child == 0) {
    ::close(ready[0]);
    for (int i = 0;; ++i) {
      std::string batch = "[";
      for (int k = 0; k < 50; ++k)
        batch += (k ? "," : "") + std::string(R"({"id":")") + std::to_string(i * 50 + k) + R"(","body":"x"})";
      batch += "]";
      if (!chat_append_many(dir(), kUser, kConv, batch)) ::_exit(2);
      if (i == 20) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  char c = 0;
  // Waits for the 21st batch. The parent has closed its own write end first, so a child that ends
  // early makes this read return 0 instead of blocking for good.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Ended by a signal means that no append failed before the kill; a failing child would have
  // exited with 2.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = open_chats_db(dir(), kUser);
  ASSERT_TRUE(db) << db.error().message;
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(*check->step());
  EXPECT_EQ(check->column_text(0), "ok");
  auto open = ordered_json::parse(*chat_open(dir(), kUser));
  const int count = open["convos"][kConv]["count"];
  // The byte was sent after batch 20, counting from 0, so at least 21 * 50 = 1050 messages were
  // committed. Any batch finished before the kill adds 50 more.
  EXPECT_GE(count, 21 * 50);
  EXPECT_EQ(count % 50, 0);  // whole batches only
  // The store must also still take writes after the kill.
  EXPECT_TRUE(*chat_append(dir(), kUser, kConv, R"({"id":"after"})"));
}

}  // namespace
}  // namespace app::local_store
