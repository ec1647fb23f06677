// Hostile documents read by the application as the host builds it: the document reader child, not
// the application, runs out of memory or time or is stopped. doc_read (called by the model in a
// turn sent through the dispatcher) and an attached file (sent through the application's turn
// driver) fail with a Chinese text or answer a reading within its bounds, the application's own
// memory stays where it was, and the next turn goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/office/office_fixtures.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/spreadsheet.hpp"
#include "fakes/chat_request_view.hpp"
#include "support/proc_files.hpp"

namespace agent::app::dispatch_rig {
namespace {

constexpr std::uint64_t kTestMemoryLimit = 256ULL << 20;
// Four million unbalanced saves (8 KB on disk): about 4 GiB of graphics states if nothing stops it.
constexpr const char* kSaveBomb = "b'q ' * 4000000";
// 100 pages that all show one 50 MB stream (60 KB on disk): minutes of parsing.
constexpr const char* kTimeBomb = "b'q Q\\n' * 12500000";
constexpr int kTimeBombPages = 100;

// The peak resident memory of this process, in bytes. The kernel's figure is the larger of the
// peak it recorded and the resident memory now, both counted per processor and summed lazily: when
// memory is given back, a later reading can be lower than an earlier one.
std::uint64_t peak_resident() { return test_support::own_status_kib("VmHWM") * 1024; }

// How far the peak rose from `before` to `after`: nothing when the later reading is the lower.
std::uint64_t peak_rise(std::uint64_t before, std::uint64_t after) {
  return after > before ? after - before : 0;
}

// Starts the peak over from the memory resident now (the kernel's peak reset), so that a reading's
// peak is its own and not that of an earlier test of the process; answers the resident memory.
std::uint64_t restart_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_resident();
}

// Whether a document reader child of this process runs now.
bool reader_child_runs() { return !office_test::children_with_argument(office::kDocReaderArg).empty(); }

// The tool results of a session's events: each call's output as text.
std::vector<std::string> tool_outputs(DispatchRig& rig, const std::string& session) {
  const Json events = DispatchRig::parse(
      rig.request(R"({"cmd":"get_events","session_id":")" + session + R"(","limit":200})"))["data"]["events"];
  std::vector<std::string> outputs;
  for (const auto& e : events)
    if (e.value("kind", "") == "tool_result") outputs.push_back(e["output"].dump());
  return outputs;
}

// The texts of a session's notes, in order.
std::vector<std::string> notes(DispatchRig& rig, const std::string& session) {
  const Json events = DispatchRig::parse(
      rig.request(R"({"cmd":"get_events","session_id":")" + session + R"(","limit":200})"))["data"]["events"];
  std::vector<std::string> texts;
  for (const auto& e : events)
    if (e.value("kind", "") == "note") texts.push_back(e.value("text", ""));
  return texts;
}

// A turn in which the model reads `path` with doc_read; answers the send's reply. Only this turn's
// first request is answered with the call: the session-title request that a first turn starts when
// it ends may reach the model at any time, and must not take it.
Json send_doc_read(DispatchRig& rig, const std::string& session, const fs::path& path) {
  static int turns = 0;
  const std::string text = "read this file, please (" + std::to_string(++turns) + ")";
  const std::string call_id = "call_" + std::to_string(turns);
  const std::string input = Json{{"path", path.string()}}.dump();
  rig.chat->respond(
      [text, call_id,
       input](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
        if (!fakes::offers_tools(request.body) || request.body.find(text) == std::string::npos ||
            request.body.find(R"("tool_call_id":")" + call_id + "\"") != std::string::npos)
          return std::nullopt;
        return fakes::whole_tool_call(call_id, "doc_read", input);
      });
  return DispatchRig::parse(
      rig.request(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump()));
}

// One line for the report: how far the test process's peak resident memory rose for a reading.
void report_peak(const char* what, std::uint64_t before, std::uint64_t after) {
  std::printf("[ peak RSS ] %s: %llu MiB -> %llu MiB\n", what, static_cast<unsigned long long>(before >> 20),
              static_cast<unsigned long long>(after >> 20));
}

TEST(DocReaderChild, DocReadOfAHostilePdfFailsInTheChildAndTheNextTurnGoesOn) {
  DispatchRig rig;
  const fs::path saves = rig.dir.path() / "saves.pdf";
  const fs::path slow = rig.dir.path() / "slow.pdf";
  const fs::path good = rig.dir.path() / "good.pdf";
  ASSERT_EQ(office_test::write_flate_pdf(saves, kSaveBomb), "");
  ASSERT_EQ(office_test::write_flate_pdf(slow, kTimeBomb, kTimeBombPages), "");
  ASSERT_EQ(office_test::write_pdf(good, {{612, 792, "after the storm"}}), "");

  struct Case {
    const char* name;
    office::DocReaderLimits limits;
    fs::path file;
    std::string error;
  };
  const Case cases[] = {
      {"repeated saves",
       {kTestMemoryLimit, office::kDocReaderTimeLimit},
       saves,
       "doc_read: PDF 解析所需内存超过单次读取的上限（256 MB），已终止"},
      {"minutes of content",
       {office::kDocReaderMemoryLimit, std::chrono::milliseconds(1500)},
       slow,
       "doc_read: PDF 解析超时（超过 2 秒），已终止"},
  };
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.doc_reader = c.limits;
    rig.rebuild();
    const std::string id = "s" + std::to_string(++session);
    const std::uint64_t peak_before = peak_resident();
    const Json reply = send_doc_read(rig, id, c.file);
    EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
    const auto outputs = tool_outputs(rig, id);
    ASSERT_EQ(outputs.size(), 1u);
    // The failure is a Chinese text; which one depends on where the reader gave up.
    const Json output = DispatchRig::parse(outputs[0]);
    const std::string error = output.value("error", "");
    EXPECT_TRUE(error == c.error || error == "doc_read: PDF 解析失败（文件可能损坏或过于复杂）") << error;
    EXPECT_LT(peak_rise(peak_before, peak_resident()), kTestMemoryLimit);
    EXPECT_FALSE(reader_child_runs());

    // The application goes on: the next turn reads a sound PDF.
    const Json next = send_doc_read(rig, id, good);
    EXPECT_EQ(next["data"]["reason"], "completed") << next;
    const auto after = tool_outputs(rig, id);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1].find("after the storm"), std::string::npos) << after[1];
  }
}

TEST(DocReaderChild, TheTurnsStopEndsTheReaderChild) {
  DispatchRig rig;
  const fs::path slow = rig.dir.path() / "slow.pdf";
  ASSERT_EQ(office_test::write_flate_pdf(slow, kTimeBomb, kTimeBombPages), "");
  rig.chat->answer(fakes::whole_tool_call("call_1", "doc_read", Json{{"path", slow.string()}}.dump()));
  auto sent = rig.start(R"({"cmd":"send","session_id":"s1","text":"读一下"})");
  ASSERT_TRUE(DispatchRig::until([&] {
    return reader_child_runs() || sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_NE(sent.wait_for(std::chrono::seconds(0)), std::future_status::ready) << sent.get();
  EXPECT_EQ(rig.request(R"({"cmd":"cancel_session","session_id":"s1"})"),
            R"({"ok":true,"data":{"cancelled":true}})");
  const Json reply = DispatchRig::parse(sent.get());
  EXPECT_EQ(reply["data"]["reason"], "stopped") << reply;
  EXPECT_FALSE(reader_child_runs());
  const auto outputs = tool_outputs(rig, "s1");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(DispatchRig::parse(outputs[0]).value("error", ""), "doc_read: PDF 解析已停止");
}

TEST(DocReaderChild, AnAttachedHostilePdfIsKeptAsBinaryAndTheNextTurnGoesOn) {
  DispatchRig rig;
  rig.doc_reader = {kTestMemoryLimit, std::chrono::milliseconds(1500)};
  rig.rebuild();
  const fs::path saves = rig.dir.path() / "saves.pdf";
  const fs::path slow = rig.dir.path() / "slow.pdf";
  ASSERT_EQ(office_test::write_flate_pdf(saves, kSaveBomb), "");
  ASSERT_EQ(office_test::write_flate_pdf(slow, kTimeBomb, kTimeBombPages), "");
  const std::uint64_t peak_before = peak_resident();
  SessionSend send;
  send.session_id = "s1";
  send.text = "看看附件";
  send.files = {IncomingFile{"saves.pdf", std::nullopt, saves.string()},
                IncomingFile{"slow.pdf", std::nullopt, slow.string()}};
  const std::size_t before = rig.chat->bodies().size();
  auto outcome = asio::co_spawn(rig.runtime.executor(), run_session_turn(rig.app->driver, std::move(send)),
                                asio::use_future)
                     .get();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->reason, TurnEndReason::Completed);
  EXPECT_LT(peak_rise(peak_before, peak_resident()), kTestMemoryLimit);
  EXPECT_FALSE(reader_child_runs());

  // Both are kept as files whose text could not be read, and the model is told so.
  const auto asked = fakes::turn_request(rig.chat->bodies(), before);
  ASSERT_TRUE(asked);
  const std::string text = fakes::last_user_message(*asked).text;
  for (const char* name : {"saves.pdf", "slow.pdf"})
    EXPECT_NE(text.find(std::string("[附件 ") + name + "（未能提取文本预览）"), std::string::npos) << text;

  const Json next = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"继续"})"));
  EXPECT_EQ(next["data"]["reason"], "completed") << next;
}

TEST(DocReaderChild, TheTurnsStopEndsTheReaderChildOfAnAttachment) {
  DispatchRig rig;
  const fs::path slow = rig.dir.path() / "slow.pdf";
  ASSERT_EQ(office_test::write_flate_pdf(slow, kTimeBomb, kTimeBombPages), "");
  SessionSend send;
  send.session_id = "s1";
  send.text = "看看附件";
  send.files = {IncomingFile{"slow.pdf", std::nullopt, slow.string()}};
  auto outcome = asio::co_spawn(rig.runtime.executor(), run_session_turn(rig.app->driver, std::move(send)),
                                asio::use_future);
  ASSERT_TRUE(DispatchRig::until([&] {
    return reader_child_runs() || outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_NE(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(rig.request(R"({"cmd":"cancel_session","session_id":"s1"})"),
            R"({"ok":true,"data":{"cancelled":true}})");
  const auto stopped = outcome.get();
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_EQ(stopped->reason, TurnEndReason::Stopped);
  EXPECT_FALSE(reader_child_runs());

  const Json next = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"继续"})"));
  EXPECT_EQ(next["data"]["reason"], "completed") << next;
}

// What doc_read and an attachment say of a document the readers cannot take is its cause, in
// Chinese: a folder, FIFO or device named like a document is no regular file (not the
// confinement's refusal), a damaged workbook's refusal names its format, and a damaged PDF read
// without PDFium (an optional library) names the damage, not the library.
TEST(DocReaderChild, WhatCannotBeReadIsRefusedWithItsCauseInChinese) {
  DispatchRig rig;
  const fs::path dir = rig.dir.path();
  fs::create_directory(dir / "folder.pdf");
  ASSERT_EQ(::mkfifo((dir / "pipe.xlsx").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "device.docx");
  for (const char* name : {"damaged.ods", "damaged.xlsx", "damaged.xlsb"})
    office_test::write_file(dir / name, "PK?");
  office_test::write_file(dir / "damaged.xls", "not a workbook at all");
  office_test::write_file(dir / "damaged.pdf", "%PDF-1.4\nthis is not a document\n");
  struct Case {
    const char* file;
    const char* error;
    bool whole;  // the whole text, else its start
  };
  const Case cases[] = {
      {"folder.pdf", "doc_read: 打开失败: 不是普通文件", true},
      {"pipe.xlsx", "doc_read: 打开失败: 不是普通文件", true},
      {"device.docx", "doc_read: 打开失败: 不是普通文件", true},
      {"damaged.ods", "doc_read: 打开失败: ODS 格式错误：", false},
      {"damaged.xlsx", "doc_read: 打开失败: XLSX 格式错误：", false},
      {"damaged.xls", "doc_read: 打开失败: XLS 格式错误：", false},
      {"damaged.pdf", "doc_read: PDF 解析失败（无法打开 PDF 文档：文件已损坏、并非 PDF 或设有密码）", true},
  };
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string id = "w" + std::to_string(++turn);
    const Json reply = send_doc_read(rig, id, dir / c.file);
    EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
    const auto outputs = tool_outputs(rig, id);
    ASSERT_EQ(outputs.size(), 1u);
    const std::string error = Json::parse(outputs[0]).value("error", "");
    if (c.whole) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }

  // The damaged PDF attached: the status line names the damage the reader saw.
  SessionSend send;
  send.session_id = "attached";
  send.text = "看看附件";
  send.files = {IncomingFile{"damaged.pdf", std::nullopt, (dir / "damaged.pdf").string()}};
  const auto outcome = asio::co_spawn(rig.runtime.executor(),
                                      run_session_turn(rig.app->driver, std::move(send)), asio::use_future)
                           .get();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(
      notes(rig, "attached"),
      std::vector<std::string>{"附件「damaged.pdf」未能读取，已按普通文件保存：PDF 解析失败（无法打开 PDF "
                               "文档：文件已损坏、并非 PDF 或设有密码）"});
}

// One text of 1 MiB shown by 200 × 64 cells (a repeated ODS cell, a shared XLSX string): a few
// kilobytes on disk, and gigabytes once every cell, the record and its JSON held their own copy.
// doc_read answers a reading within the cell cap and the reading's budget; a workbook that needs
// more memory than the reader child may have fails with that cause. The application's memory stays
// where it was and the next turn answers.
TEST(SpreadsheetReaderChild, DocReadOfASharedOrRepeatedTextIsBoundedAndTheNextTurnGoesOn) {
  DispatchRig rig;
  office_test::write_repeated_text_ods(rig.dir.path() / "repeated.ods", 1 << 20, 64, 200);
  office_test::write_shared_text_xlsx(rig.dir.path() / "shared.xlsx", 1 << 20, 200, 64);
  office_test::write_many_strings_xlsx(rig.dir.path() / "strings.xlsx", 3'500'000);
  struct Case {
    const char* name;
    office::DocReaderLimits limits;
    const char* file;
    const char* error;  // none: a bounded reading
  };
  const Case cases[] = {
      {"repeated ods cell", {}, "repeated.ods", nullptr},
      {"shared xlsx string", {}, "shared.xlsx", nullptr},
      {"millions of strings",
       {kTestMemoryLimit, office::kDocReaderTimeLimit},
       "strings.xlsx",
       "doc_read: 表格解析所需内存超过单次读取的上限（256 MB），已终止"},
  };
  int session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.doc_reader = c.limits;
    rig.rebuild();
    const std::string id = "x" + std::to_string(++session);
    const std::uint64_t peak_before = restart_peak();
    const Json reply = send_doc_read(rig, id, rig.dir.path() / c.file);
    const std::uint64_t peak_after = peak_resident();
    report_peak(c.name, peak_before, peak_after);
    EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
    EXPECT_LT(peak_rise(peak_before, peak_after), kTestMemoryLimit);
    EXPECT_FALSE(reader_child_runs());
    const auto outputs = tool_outputs(rig, id);
    ASSERT_EQ(outputs.size(), 1u);
    const Json output = DispatchRig::parse(outputs[0]);
    if (c.error != nullptr) {
      const std::string error = output.value("error", "");
      EXPECT_TRUE(error == c.error || error == "doc_read: 表格解析失败（文件可能损坏或过于复杂）") << error;
    } else {
      ASSERT_EQ(output.value("kind", ""), "excel") << outputs[0].substr(0, 300);
      EXPECT_EQ(output["truncated"], true);
      const Json& sheet = output["sheets"][0];
      EXPECT_EQ(sheet["rows_total"], 200);
      EXPECT_EQ(sheet["cols_total"], 64);
      std::size_t chars = 0;
      for (const Json& row : sheet["data"])
        for (const Json& cell : row) {
          // A cell the spent budget no longer reaches holds its mark, no text of the workbook's.
          if (cell == office::kSheetTextSpentMark) continue;
          const std::size_t n = office::char_count(cell.get_ref<const std::string&>());
          EXPECT_LE(n, office::kCellCharCap + 32);
          chars += n;
        }
      EXPECT_LE(chars, office::kSheetTextBudget + 32);
    }
    const Json next =
        DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":")" + id + R"(","text":"继续"})"));
    EXPECT_EQ(next["data"]["reason"], "completed") << next;
  }
}

// The same files attached: the sidecar keeps what it can show, and a workbook that the reader
// child cannot read is kept as a plain file, the model told so and the user told in a note. A
// damaged PDF is noted the same way.
TEST(SpreadsheetReaderChild, AttachedSpreadsheetsAreBoundedOrNotedAndTheNextTurnGoesOn) {
  DispatchRig rig;
  rig.doc_reader = {kTestMemoryLimit, office::kDocReaderTimeLimit};
  rig.rebuild();
  const fs::path shared = rig.dir.path() / "shared.xlsx";
  const fs::path strings = rig.dir.path() / "strings.xlsx";
  const fs::path damaged = rig.dir.path() / "damaged.pdf";
  office_test::write_shared_text_xlsx(shared, 1 << 20, 200, 64);
  office_test::write_many_strings_xlsx(strings, 3'500'000);
  office_test::write_file(damaged, "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer garbage");
  const std::uint64_t peak_before = restart_peak();
  SessionSend send;
  send.session_id = "s1";
  send.text = "看看附件";
  send.files = {IncomingFile{"shared.xlsx", std::nullopt, shared.string()},
                IncomingFile{"strings.xlsx", std::nullopt, strings.string()},
                IncomingFile{"damaged.pdf", std::nullopt, damaged.string()}};
  const std::size_t before = rig.chat->bodies().size();
  auto outcome = asio::co_spawn(rig.runtime.executor(), run_session_turn(rig.app->driver, std::move(send)),
                                asio::use_future)
                     .get();
  const std::uint64_t peak_after = peak_resident();
  report_peak("attached xlsx files", peak_before, peak_after);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->reason, TurnEndReason::Completed);
  EXPECT_LT(peak_rise(peak_before, peak_after), kTestMemoryLimit);
  EXPECT_FALSE(reader_child_runs());

  const auto asked = fakes::turn_request(rig.chat->bodies(), before);
  ASSERT_TRUE(asked);
  const std::string text = fakes::last_user_message(*asked).text;
  // The shared string's first cell shows the sidecar's whole limit, then the sidecar's cut note.
  const std::string block = "[附件 shared.xlsx]\n```\n【工作表 S】\n" + std::string(65'536 - 8, 'A');
  EXPECT_NE(text.find(block + "\n…（内容过长，已截断）\n```"), std::string::npos) << text.substr(0, 200);
  for (const char* name : {"strings.xlsx", "damaged.pdf"})
    EXPECT_NE(text.find(std::string("[附件 ") + name + "（未能提取文本预览）"), std::string::npos) << name;

  const auto told = notes(rig, "s1");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0] ==
                  "附件「strings.xlsx」未能读取，已按普通文件保存：表格解析所需内存超过单次读取的上限（256 "
                  "MB），已终止" ||
              told[0] ==
                  "附件「strings.xlsx」未能读取，已按普通文件保存：表格解析失败（文件可能损坏或过于复杂）")
      << told[0];
  EXPECT_TRUE(told[1].starts_with("附件「damaged.pdf」未能读取，已按普通文件保存：PDF 解析失败")) << told[1];

  const Json next = DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"继续"})"));
  EXPECT_EQ(next["data"]["reason"], "completed") << next;
}

}  // namespace
}  // namespace agent::app::dispatch_rig
