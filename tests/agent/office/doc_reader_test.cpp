// The document reader child as the readers' callers see it: the head of a text and its counts,
// page images within a byte budget, and the failures of a child that cannot do its work.
#include "agent/office/doc_reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "agent/office/office_fixtures.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_text.hpp"
#include "agent/office/pdf_pages.hpp"
#include "agent/office/reader_lane_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace office = agent::office;
using office_test::write_pdf;

TEST(DocReaderIsolation, TheTextHeadAndItsCountsComeBackForEveryBudget) {
  test_support::TempDir dir;
  ASSERT_EQ(write_pdf(dir / "a.pdf", {{612, 792, "first page"}, {612, 792, "second"}}), "");
  const auto whole = office::pdf_text(dir / "a.pdf");
  ASSERT_TRUE(whole);
  const std::size_t chars = office::char_count(*whole);
  ASSERT_EQ(*whole, "first page\n\nsecond");
  for (const std::size_t budget : {std::size_t{0}, std::size_t{5}, chars, std::size_t{1'000'000}}) {
    SCOPED_TRACE(budget);
    const auto read = office_test::read_text({}, office::TextKind::Pdf, dir / "a.pdf", budget);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->head, office::char_prefix(*whole, budget));
    EXPECT_EQ(read->chars, chars);
    EXPECT_TRUE(read->visible);
  }
}

TEST(DocReaderIsolation, PagesComeBackWhileTheyFitTheBudget) {
  test_support::TempDir dir;
  ASSERT_EQ(write_pdf(dir / "scan.pdf", {{600, 800, ""}, {842, 595, ""}, {612, 792, ""}}), "");
  const auto all = office::pdfium_render_pages(dir / "scan.pdf", 5, 1400);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  const std::uint64_t two = (*all)[0].size() + (*all)[1].size();
  struct Case {
    std::uint64_t budget;
    std::size_t pages;
    bool cut;
  };
  for (const Case& c :
       {Case{1ULL << 30, 3, false}, Case{two, 2, true}, Case{two - 1, 1, true}, Case{0, 0, true}}) {
    SCOPED_TRACE(c.budget);
    const auto rendered = office_test::render_pages({}, dir / "scan.pdf", 5, 1400, c.budget);
    ASSERT_TRUE(rendered) << rendered.error().text();
    EXPECT_EQ(rendered->pages, std::vector<std::string>(all->begin(), all->begin() + c.pages));
    EXPECT_EQ(rendered->cut, c.cut);
  }
  const auto none = office_test::render_pages({}, dir / "scan.pdf", 0, 1400, 1ULL << 30);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pages.empty());
  EXPECT_FALSE(none->cut);
}

TEST(DocReaderIsolation, AChildThatCannotDoItsWorkIsAFailureText) {
  test_support::TempDir dir;
  ASSERT_EQ(write_pdf(dir / "a.pdf", {{612, 792, "text"}}), "");
  ASSERT_EQ(office_test::write_flate_pdf(dir / "saves.pdf", "b'q ' * 4000000"), "");
  ASSERT_EQ(office_test::write_flate_pdf(dir / "slow.pdf", "b'q Q\\n' * 12500000", 100), "");
  const agent::CancelToken stopped;
  stopped.cancel();
  struct Case {
    const char* name;
    office::DocReaderCall call;
    office::TextKind kind;
    const char* file;
    base::ErrorKind error_kind;
    const char* text;
    bool may_die = false;  // the child may also end without an answer: the crash's text
  };
  const Case cases[] = {
      // The parser meets the memory limit: the read says so (a library that swallowed the failed
      // allocation would have called the file damaged), or the child dies at an allocation that
      // cannot fail softly (where the limit is met moves with the process's environment and layout).
      {"memory",
       {{256 << 20, office::kDocReaderTimeLimit}, std::nullopt},
       office::TextKind::Pdf,
       "saves.pdf",
       base::ErrorKind::Other,
       "PDF 解析所需内存超过单次读取的上限（256 MB），已终止",
       true},
      {"time",
       {{office::kDocReaderMemoryLimit, std::chrono::milliseconds(300)}, std::nullopt},
       office::TextKind::Pdf,
       "slow.pdf",
       base::ErrorKind::Timeout,
       "PDF 解析超时（超过 1 秒），已终止"},
      {"stopped",
       {{}, stopped},
       office::TextKind::Pdf,
       "a.pdf",
       base::ErrorKind::Cancelled,
       "PDF 解析已停止"},
      {"stopped, Word",
       {{}, stopped},
       office::TextKind::Docx,
       "a.pdf",
       base::ErrorKind::Cancelled,
       "文档解析已停止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = office_test::read_text(c.call, c.kind, dir / c.file, 100);
    ASSERT_FALSE(read);
    if (c.may_die && read.error().text() == "PDF 解析失败（文件可能损坏或过于复杂）") {
      EXPECT_EQ(read.error().kind, base::ErrorKind::Other);
    } else {
      EXPECT_EQ(read.error().kind, c.error_kind);
      EXPECT_EQ(read.error().text(), c.text);
    }
    EXPECT_TRUE(office_test::children_with_argument(office::kDocReaderArg).empty());
  }
  // A reader's own failure comes back unchanged.
  const auto missing = office_test::read_text({}, office::TextKind::Docx, dir / "none.docx", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), office::docx_text(dir / "none.docx").error().text());
}

// A child that dies without answering (killed, as the system's out-of-memory killer would) is the
// read's failure.
TEST(DocReaderIsolation, AChildThatDiesWithoutAnAnswerIsAFailureText) {
  test_support::TempDir dir;
  ASSERT_EQ(office_test::write_flate_pdf(dir / "slow.pdf", "b'q Q\\n' * 12500000", 100), "");
  auto read = std::async(std::launch::async, [&] {
    return office_test::read_text({}, office::TextKind::Pdf, dir / "slow.pdf", 100);
  });
  std::vector<int> children;
  while ((children = office_test::children_with_argument(office::kDocReaderArg)).empty())
    ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (const int pid : children) ::kill(pid, SIGKILL);
  const auto answer = read.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "PDF 解析失败（文件可能损坏或过于复杂）");
}

}  // namespace
