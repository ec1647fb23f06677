// The document reader child as the application runs it, with the stand-in PDFium library: its
// documents can hold a read until the test lets it go, and probe what the child may do. doc_read is
// called by the model in turns sent through the dispatcher of the application as the host builds it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/office/doc_reader_sandbox.hpp"
#include "agent/office/office_fixtures.hpp"
#include "base/landlock.hpp"
#include "support/proc_files.hpp"
#include "support/scoped_env.hpp"

namespace agent::app::dispatch_rig {
namespace {

std::vector<int> reader_children() { return office_test::children_with_argument(office::kDocReaderArg); }

// The value of a line "<name>:\t<value>" of /proc/<pid>/status, empty when there is none.
std::string status_field(int pid, const std::string& name) {
  std::istringstream status(test_support::read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

// The rig with the stand-in PDFium, a model that reads `document` with doc_read in each turn's
// first step and then answers, and `document` held until release() is called.
struct HeldReads {
  DispatchRig rig;
  test_support::ScopedEnv env;  // the stand-in PDFium's folder
  fs::path document = rig.dir.path() / "held.pdf";
  fs::path release_mark = rig.dir.path() / "release";

  explicit HeldReads(const std::string& lines) {
    env.set("ZEL_AGENT_PDFIUM_DIR", TV_FAKE_PDFIUM_DIR);
    std::ofstream(document) << "FAKEPDF\npage 612 792\nrect held read\n"
                            << lines << "hold " << release_mark.string() << "\n";
    const std::string call = Json{{"path", document.string()}}.dump();
    rig.chat->respond(
        [call](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
          if (request.body.find(R"("role":"tool")") != std::string::npos) return std::nullopt;  // the answer
          return fakes::whole_tool_call("call_1", "doc_read", call);
        });
  }
  ~HeldReads() { release(); }

  void release() { std::ofstream(release_mark) << "go"; }
  std::future<std::string> send(const std::string& session, const std::string& text = "读一下") {
    return rig.start(R"({"cmd":"send","session_id":")" + session + R"(","text":")" + text + R"("})");
  }
  // The one doc_read output of the session's turn.
  Json tool_output(const std::string& session) {
    const Json events = DispatchRig::parse(rig.request(R"({"cmd":"get_events","session_id":")" + session +
                                                       R"(","limit":200})"))["data"]["events"];
    for (const auto& e : events)
      if (e.value("kind", "") == "tool_result") return e["output"];
    return Json();
  }
};

// How long a request or a turn may take before the test calls it hung: far above what a loaded
// machine takes, so that it bounds a hang, not the machine's speed.
constexpr auto kHangGuard = std::chrono::seconds(90);

// Runs `on_leave` however the test leaves, a failed assertion included: it lets every held read go
// and waits for the work in flight, so that the rig is never torn down under running turns.
class SettleOnLeaving {
 public:
  explicit SettleOnLeaving(std::function<void()> on_leave) : on_leave_(std::move(on_leave)) {}
  SettleOnLeaving(const SettleOnLeaving&) = delete;
  SettleOnLeaving& operator=(const SettleOnLeaving&) = delete;
  ~SettleOnLeaving() { on_leave_(); }

 private:
  std::function<void()> on_leave_;
};

// Waits (by the hang guard) for each future not taken yet.
template <class Future>
void wait_all(std::vector<Future>& futures) {
  for (auto& future : futures)
    if (future.valid()) future.wait_for(kHangGuard);
}

template <class Future>
void wait_one(Future& future) {
  if (future.valid()) future.wait_for(kHangGuard);
}

bool ready(const std::future<std::string>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A turn of `session` in which the user attaches `document`, handed to the application's turn
// driver as the workbench hands it a message with files.
std::future<AppResult<SendOutcome>> attach(DispatchRig& rig, const std::string& session,
                                           const fs::path& document) {
  SessionSend send;
  send.session_id = session;
  send.text = "看看附件";
  send.user_send = true;
  send.files = {IncomingFile{document.filename().string(), std::nullopt, document.string()}};
  return asio::co_spawn(rig.runtime.executor(), run_session_turn(rig.app->driver, std::move(send)),
                        asio::use_future);
}

// The documents the reader children of this process read now (their command lines' paths).
std::vector<std::string> documents_read() {
  std::vector<std::string> documents;
  for (const int pid : reader_children()) {
    const std::string line = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find('\0', at), line.size());
      if (line.compare(at, 1, "/") == 0 && line.compare(at, 6, "/proc/") != 0)
        documents.push_back(fs::path(line.substr(at, end - at)).filename().string());
      at = end + 1;
    }
  }
  std::ranges::sort(documents);
  return documents;
}

TEST(DocReaderLane, ListSessionsIsAnsweredWhileAHundredReadsAreHeld) {
  constexpr std::size_t kReads = 100;
  HeldReads held("");
  std::vector<std::future<std::string>> sends;
  for (std::size_t i = 0; i < kReads; ++i) sends.push_back(held.send("s" + std::to_string(i)));
  SettleOnLeaving settle{[&] {
    held.release();
    wait_all(sends);
  }};
  // Every read has started: a lane's width of children holds, the rest wait for a place.
  ASSERT_TRUE(DispatchRig::until([&] {
    return reader_children().size() == office::kDocReaderLaneWidth &&
           held.rig.app->doc_reader_lane->waiting() == kReads - office::kDocReaderLaneWidth;
  }));

  auto listed = held.rig.start(R"({"cmd":"list_sessions"})");
  ASSERT_EQ(listed.wait_for(kHangGuard), std::future_status::ready);
  const Json reply = DispatchRig::parse(listed.get());
  EXPECT_EQ(reply["ok"], true) << reply;
  // It was answered while every read was still held.
  EXPECT_EQ(held.rig.app->doc_reader_lane->waiting(), kReads - office::kDocReaderLaneWidth);
  EXPECT_EQ(reader_children().size(), office::kDocReaderLaneWidth);
  for (const auto& send : sends) EXPECT_FALSE(ready(send));

  // Let go, the reads all complete, a lane's width at a time.
  held.release();
  for (std::size_t i = 0; i < kReads; ++i) {
    const Json sent = DispatchRig::parse(sends[i].get());
    EXPECT_EQ(sent["data"]["reason"], "completed") << sent;
    const Json output = held.tool_output("s" + std::to_string(i));
    EXPECT_EQ(output.value("kind", ""), "pdf") << output;
    EXPECT_EQ(output.value("text", ""), "held read") << output;
  }
  EXPECT_TRUE(reader_children().empty());
  EXPECT_EQ(held.rig.app->doc_reader_lane->waiting(), 0u);
}

TEST(DocReaderLane, TheTurnsStopEndsAReadThatWaitsForItsPlace) {
  HeldReads held("");
  std::vector<std::future<std::string>> sends;
  const std::size_t reads = office::kDocReaderLaneWidth + 1;
  for (std::size_t i = 0; i < reads; ++i) sends.push_back(held.send("s" + std::to_string(i)));
  SettleOnLeaving settle{[&] {
    held.release();
    wait_all(sends);
  }};
  ASSERT_TRUE(DispatchRig::until([&] {
    return reader_children().size() == office::kDocReaderLaneWidth &&
           held.rig.app->doc_reader_lane->waiting() == 1;
  }));
  // Every turn is stopped, the one whose read waits for a place among them; none is let go.
  for (std::size_t i = 0; i < reads; ++i)
    EXPECT_EQ(held.rig.request(R"({"cmd":"cancel_session","session_id":"s)" + std::to_string(i) + R"("})"),
              R"({"ok":true,"data":{"cancelled":true}})");
  for (std::size_t i = 0; i < reads; ++i) {
    const Json sent = DispatchRig::parse(sends[i].get());
    EXPECT_EQ(sent["data"]["reason"], "stopped") << sent;
    EXPECT_EQ(held.tool_output("s" + std::to_string(i)).value("error", ""), "doc_read: PDF 解析已停止");
  }
  EXPECT_EQ(held.rig.app->doc_reader_lane->waiting(), 0u);
  EXPECT_TRUE(reader_children().empty());
}

TEST(DocReaderLane, SpreadsheetAndPresentationReadsWaitForTheirPlaceToo) {
  HeldReads held("");
  const fs::path sheet = held.rig.dir.path() / "a.xlsx";
  office_test::write_zip(
      sheet, office_test::xlsx_package({{"S", R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"}},
                                       "<si><t>held sheet</t></si>"));
  const fs::path deck = held.rig.dir.path() / "a.pptx";
  office_test::write_zip(deck, {{"ppt/slides/slide1.xml", office_test::slide_xml("held slide")}});
  // The model reads the document the user's text names: the held PDF, the workbook or the deck.
  const std::string pdf_call = Json{{"path", held.document.string()}}.dump();
  const std::string sheet_call = Json{{"path", sheet.string()}}.dump();
  const std::string deck_call = Json{{"path", deck.string()}}.dump();
  held.rig.chat->respond(
      [=](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
        if (request.body.find(R"("role":"tool")") != std::string::npos) return std::nullopt;
        if (request.body.find("读表格") != std::string::npos)
          return fakes::whole_tool_call("call_1", "doc_read", sheet_call);
        if (request.body.find("读幻灯片") != std::string::npos)
          return fakes::whole_tool_call("call_1", "doc_read", deck_call);
        return fakes::whole_tool_call("call_1", "doc_read", pdf_call);
      });
  std::vector<std::future<std::string>> sends;
  for (std::size_t i = 0; i < office::kDocReaderLaneWidth; ++i)
    sends.push_back(held.send("p" + std::to_string(i)));
  SettleOnLeaving settle_sends{[&] {
    held.release();
    wait_all(sends);
  }};
  ASSERT_TRUE(DispatchRig::until([&] { return reader_children().size() == office::kDocReaderLaneWidth; }));
  // With every place held, the workbook's and the deck's reads wait on the lane, not in a child.
  auto sheet_sent = held.send("x", "读表格");
  auto deck_sent = held.send("y", "读幻灯片");
  SettleOnLeaving settle{[&] {
    held.release();
    wait_one(sheet_sent);
    wait_one(deck_sent);
  }};
  ASSERT_TRUE(DispatchRig::until([&] { return held.rig.app->doc_reader_lane->waiting() == 2; }));
  EXPECT_EQ(reader_children().size(), office::kDocReaderLaneWidth);
  EXPECT_FALSE(ready(sheet_sent));
  EXPECT_FALSE(ready(deck_sent));

  held.release();
  EXPECT_EQ(DispatchRig::parse(sheet_sent.get())["data"]["reason"], "completed");
  EXPECT_EQ(DispatchRig::parse(deck_sent.get())["data"]["reason"], "completed");
  const Json sheet_output = held.tool_output("x");
  EXPECT_EQ(sheet_output.value("kind", ""), "excel") << sheet_output;
  EXPECT_NE(sheet_output.dump().find("held sheet"), std::string::npos) << sheet_output;
  const Json deck_output = held.tool_output("y");
  EXPECT_EQ(deck_output.value("kind", ""), "pptx") << deck_output;
  ASSERT_EQ(deck_output["slides"].size(), 1u) << deck_output;
  EXPECT_EQ(deck_output["slides"][0].value("text", ""), "held slide");
  for (auto& sent : sends) EXPECT_EQ(DispatchRig::parse(sent.get())["data"]["reason"], "completed");
  EXPECT_EQ(held.rig.app->doc_reader_lane->waiting(), 0u);
}

TEST(DocReaderSandbox, TheChildHasNoSecretsNoNewPrivilegesAndRefusesWhatAReaderNeverDoes) {
  HeldReads held("probe\n");
  // What this process holds that the child must not: the model's key and the session bus, where
  // the unlocked keyring answers.
  test_support::ScopedEnv secrets;
  secrets.set("ZEL_AGENT_MODEL_API_KEY", "sk-reader-must-not-see");
  secrets.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/reader-must-not-see");
  auto sent = held.send("s1");
  SettleOnLeaving settle{[&] {
    held.release();
    wait_one(sent);
  }};
  ASSERT_TRUE(DispatchRig::until([&] {
    const auto children = reader_children();
    return !children.empty() && status_field(children.front(), "Seccomp") == "2";
  }));
  const int child = reader_children().front();
  EXPECT_EQ(status_field(child, "NoNewPrivs"), "1");
  // Its whole environment is what the readers need to find their libraries.
  std::istringstream environ(test_support::read_proc_file("/proc/" + std::to_string(child) + "/environ"));
  std::vector<std::string> names;
  for (std::string entry; std::getline(environ, entry, '\0');) {
    names.push_back(entry.substr(0, entry.find('=')));
    if (names.back() == "ZEL_AGENT_PDFIUM_DIR") {
      EXPECT_EQ(entry, std::string("ZEL_AGENT_PDFIUM_DIR=") + TV_FAKE_PDFIUM_DIR);
    } else {
      EXPECT_EQ(names.back(), "LD_LIBRARY_PATH") << entry;
    }
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "ZEL_AGENT_PDFIUM_DIR"), names.end());

  held.release();
  const Json reply = DispatchRig::parse(sent.get());
  EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
  // The probe ran in the confined child: each attempt was refused there. Without Landlock in the
  // kernel, files beyond the document stay readable.
  const std::string read = base::landlock_abi() > 0 ? "\nread EACCES" : "\nread ok";
  const std::string text = held.tool_output("s1").value("text", "");
  EXPECT_EQ(text, "held read\nsocket EPERM\nfork EPERM\nexec EPERM\nwrite EPERM\ncreate EACCES" + read)
      << text;
}

// The child's main stack, which its data limit does not count, has a hard limit as low as its soft
// one: the child cannot raise it and grow its stack past the data limit.
TEST(DocReaderSandbox, TheChildsStackLimitCannotBeRaised) {
  HeldReads held("probe\n");
  auto sent = held.send("s1");
  ASSERT_TRUE(DispatchRig::until([&] {
    const auto children = reader_children();
    return !children.empty() && status_field(children.front(), "Seccomp") == "2";
  }));
  std::istringstream limits(
      test_support::read_proc_file("/proc/" + std::to_string(reader_children().front()) + "/limits"));
  std::string soft;
  std::string hard;
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max stack size")) continue;
    std::istringstream fields(line.substr(std::string_view("Max stack size").size()));
    fields >> soft >> hard;
  }
  held.release();
  EXPECT_EQ(DispatchRig::parse(sent.get())["data"]["reason"], "completed");
  EXPECT_EQ(soft, hard);
  EXPECT_NE(hard, "unlimited");
  EXPECT_LE(std::stoull(hard), std::uint64_t{8} << 20);
}

TEST(DocReaderSandbox, CodeInTheChildCannotReachPastItsLimits) {
  HeldReads held("reach\n");
  auto sent = held.send("s1");
  held.release();
  const Json reply = DispatchRig::parse(sent.get());
  EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
  // Shared memory, and private memory that grows down (counted as stack), would not count toward
  // the child's data limit, nor would a mapping grown past it; a signal on the answer pipe's events
  // would go to its owner; a mapping still shrinks and the status flags are still read.
  const std::string text = held.tool_output("s1").value("text", "");
  EXPECT_EQ(text,
            "held read\nshared-map EPERM\ngrow-down-map EPERM\ngrow-remap EPERM\nshrink-remap ok\nsetown "
            "EPERM\nsetsig EPERM\nasync EPERM\ngetfl ok")
      << text;
}

TEST(AttachmentReads, ListSessionsAndAnotherSessionsReadAreAnsweredWhileAHundredAttachmentReadsAreHeld) {
  constexpr std::size_t kTurns = 100;
  HeldReads held("");
  // The model answers at once; in the other session's turn it reads a text file with doc_read,
  // which is done on the blocking pool.
  const fs::path notes = held.rig.dir.path() / "notes.txt";
  std::ofstream(notes) << "plain notes";
  const std::string call = Json{{"path", notes.string()}}.dump();
  held.rig.chat->respond(
      [call](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
        if (request.body.find("读笔记") == std::string::npos ||
            request.body.find(R"("role":"tool")") != std::string::npos)
          return std::nullopt;
        return fakes::whole_tool_call("call_1", "doc_read", call);
      });
  std::vector<std::future<AppResult<SendOutcome>>> turns;
  for (std::size_t i = 0; i < kTurns; ++i)
    turns.push_back(attach(held.rig, "a" + std::to_string(i), held.document));
  std::future<std::string> listed;
  std::future<std::string> other;
  SettleOnLeaving settle{[&] {
    held.release();
    wait_all(turns);
    wait_one(listed);
    wait_one(other);
  }};
  ASSERT_TRUE(DispatchRig::until([&] { return reader_children().size() >= office::kDocReaderLaneWidth; }));

  // Both are answered while the reads are held (checked below), however long a busy machine takes.
  listed = held.rig.start(R"({"cmd":"list_sessions"})");
  ASSERT_EQ(listed.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(DispatchRig::parse(listed.get())["ok"], true);
  other = held.send("b", "读笔记");
  ASSERT_EQ(other.wait_for(kHangGuard), std::future_status::ready);
  const Json answered = DispatchRig::parse(other.get());
  EXPECT_EQ(answered["data"]["reason"], "completed") << answered;
  EXPECT_EQ(held.tool_output("b").value("text", ""), "plain notes");
  // Meanwhile every attachment read waited on the lane, a lane's width of them in a child.
  EXPECT_EQ(reader_children().size(), office::kDocReaderLaneWidth);
  EXPECT_EQ(held.rig.app->doc_reader_lane->waiting(), kTurns - office::kDocReaderLaneWidth);
  for (const auto& turn : turns) EXPECT_NE(turn.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  held.release();
  for (auto& turn : turns) {
    const auto outcome = turn.get();
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->reason, TurnEndReason::Completed);
  }
  EXPECT_TRUE(reader_children().empty());
  EXPECT_EQ(held.rig.app->doc_reader_lane->waiting(), 0u);
}

TEST(DocReaderLane, OneSessionsManyReadsHoldAnothersReadBackByOneOfTheirsAtMost) {
  HeldReads held("");
  office::DocReaderLane& lane = *held.rig.app->doc_reader_lane;
  const std::size_t width = office::kDocReaderLaneWidth;
  // Each document is held until its own mark is there.
  const auto document = [&](const std::string& name) {
    const fs::path path = held.rig.dir.path() / (name + ".pdf");
    std::ofstream(path) << "FAKEPDF\npage 612 792\nrect " << name << "\nhold "
                        << (held.rig.dir.path() / (name + ".go")).string() << "\n";
    return path;
  };
  const auto let_go = [&](const std::string& name) {
    std::ofstream(held.rig.dir.path() / (name + ".go")) << "go";
  };
  const auto read = [&](const std::string& queue, const std::string& name) {
    return asio::co_spawn(held.rig.runtime.executor(),
                          lane.read_text(office::DocReaderCall{{}, std::nullopt, queue},
                                         office::TextKind::Pdf, document(name), 100),
                          asio::use_future);
  };
  const auto is_ready = [](const auto& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // One session's ten reads fill the lane and wait; then another session's single read comes.
  std::vector<std::future<base::Result<office::TextReading>>> many;
  for (int i = 0; i < 10; ++i) many.push_back(read("many", "m" + std::to_string(i)));
  std::future<base::Result<office::TextReading>> single;
  SettleOnLeaving settle{[&] {
    let_go("s0");
    for (int i = 0; i < 10; ++i) let_go("m" + std::to_string(i));
    wait_all(many);
    wait_one(single);
  }};
  ASSERT_TRUE(
      DispatchRig::until([&] { return reader_children().size() == width && lane.waiting() == 10 - width; }));
  single = read("single", "s0");
  ASSERT_TRUE(DispatchRig::until([&] { return lane.waiting() == 11 - width; }));

  // The first place to come free goes to the read of the many that waited for it before the
  // single one came; the next to the single read, not to the many's next.
  let_go("m0");
  ASSERT_TRUE(DispatchRig::until([&] {
    return is_ready(many[0]) && reader_children().size() == width && lane.waiting() == 10 - width;
  }));
  let_go("m1");
  ASSERT_TRUE(DispatchRig::until(
      [&] { return is_ready(many[1]) && reader_children().size() == width && lane.waiting() == 9 - width; }));
  EXPECT_EQ(documents_read(), (std::vector<std::string>{"m2.pdf", "m3.pdf", "m4.pdf", "s0.pdf"}));

  let_go("s0");
  for (int i = 2; i < 10; ++i) let_go("m" + std::to_string(i));
  const auto answered = single.get();
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->head, "s0");
  for (int i = 0; i < 10; ++i) {
    const auto done = many[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->head, "m" + std::to_string(i));
  }
  EXPECT_EQ(lane.waiting(), 0u);
}

}  // namespace
}  // namespace agent::app::dispatch_rig
