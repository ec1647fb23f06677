// Attachments expanded for the model: file blocks from sidecars with their cut, the notes for
// files without text and for lost files, sidecars rebuilt, page images in page order, images only
// for a model that accepts them; and the picker's file records.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/attachments/attachment_expansion.hpp"
#include "agent/app/attachments/attachment_fixtures.hpp"
#include "agent/app/attachments/attachment_picks.hpp"
#include "agent/app/attachments/attachment_sidecar.hpp"
#include "base/runtime.hpp"

namespace agent::app::attachment_test {
namespace {

// Adds a full expansion round to the fixture. Attachments are first taken in by process, then
// expanded here from the same root directory and session s1, so tests can alter the stored files
// in between.
class AttachmentExpansionTest : public AttachmentFixture {
 protected:
  // One user message "看看" carrying the attachments, expanded for a model with or without image input.
  RequestMessage::User expanded(const TurnAttachments& attachments, bool accepts_images) const {
    std::vector<RequestMessage> messages;
    messages.push_back(RequestMessage::User{"看看", attachments.images, attachments.files, {}});
    // The assistant message is a control: expansion works on the whole list in place, and the
    // check below requires this entry to come out unchanged.
    messages.push_back(RequestMessage::Assistant{"好", {}});
    base::Runtime& runtime = attachment_runtime();
    // get() blocks until the coroutine has finished, so messages outlives its use there and is
    // complete when read below. An exception from the coroutine would be rethrown here.
    boost::asio::co_spawn(runtime.executor(),
                          attachment_content_for_model(runtime.blocking_executor(), root_.path(), "s1",
                                                       messages, [accepts_images] { return accepts_images; }),
                          boost::asio::use_future)
        .get();
    EXPECT_EQ(std::get<RequestMessage::Assistant>(messages[1]), (RequestMessage::Assistant{"好", {}}));
    return std::get<RequestMessage::User>(messages[0]);
  }
  // References are stored relative to the data directory, while the notes for the model name
  // absolute paths.
  std::string absolute(const std::string& relative) const { return fs::absolute(stored(relative)).string(); }
};

std::string b64(std::string_view bytes) { return base::base64_encode(base::as_bytes(bytes)); }

TEST_F(AttachmentExpansionTest, GoldenTextOfFilesAndImages) {
  const std::string image = png_bytes(40);
  const auto taken =
      process({inline_image(image)},
              {inline_file("long.txt", std::string(70'000, 'x')), inline_file("pack.zip", "PK-zip"),
               inline_file("sheet.xlsx", xlsx_bytes(scratch("s.xlsx"), 2, 2)),
               inline_file("bad.pdf", "%PDF-1.4 broken")});
  ASSERT_TRUE(taken) << taken.error().text;
  const auto& files = taken->files;
  // Covers four outcomes in file order: 70,000 characters cut to 65,536 plus a marker, a file
  // without a preview, a sheet whose cells are row*100+column (0, 1, 100, 101), and a PDF whose
  // note adds that doc_read will fail as well.
  const std::string want =
      "看看"
      "\n\n[附件 long.txt]\n```\n" +
      std::string(65'536, 'x') + "\n…（内容过长，已截断）\n```" +
      "\n\n[附件 pack.zip（未能提取文本预览）已保存到 " + absolute(files[1].path) +
      "，可用 doc_read 传该绝对路径按需读取]"
      "\n\n[附件 sheet.xlsx]\n```\n【工作表 S1】\n0\t1\n100\t101\n\n\n```"
      "\n\n[附件 bad.pdf（未能提取文本预览）已保存到 " +
      absolute(files[3].path) +
      "，可用 doc_read 传该绝对路径按需读取；该 PDF 无法提取文本（扫描件或字体编码不支持），doc_read "
      "读取同样会失败，请告知用户该附件需人工识别]";
  const auto user = expanded(*taken, true);
  EXPECT_EQ(user.text, want);
  // Expansion consumes the references: files end up in the text and images in inline_images, so
  // both lists must be empty afterwards.
  EXPECT_TRUE(user.files.empty());
  EXPECT_TRUE(user.images.empty());
  EXPECT_EQ(user.inline_images, std::vector<InlineImage>{(InlineImage{"image/png", b64(image)})});

  // With the session's directory gone every file is lost, and so is every image.
  fs::remove_all(session_dir());
  // The same references are expanded again, so the loss is discovered at expansion. Each file gets
  // its own note in place, and the lost image adds one at the end.
  const auto lost = expanded(*taken, true);
  EXPECT_EQ(lost.text,
            "看看"
            "\n\n[附件 long.txt（文件已丢失，内容不可用）]\n\n[附件 pack.zip（文件已丢失，内容不可用）]"
            "\n\n[附件 sheet.xlsx（文件已丢失，内容不可用）]\n\n[附件 bad.pdf（文件已丢失，内容不可用）]"
            "\n\n（图片文件已丢失，内容不可用）");
  EXPECT_TRUE(lost.inline_images.empty());
}

TEST_F(AttachmentExpansionTest, ScannedPagesAndImagesOnlyForAnImageModel) {
  const std::string scan = pdf_bytes(scratch("scan.pdf"), {"", "", ""});
  // Intake runs for a model without image input, yet the later expansion with images still
  // delivers them: the choice is made anew at expansion.
  const auto taken =
      process({inline_image(png_bytes(20, 'a')), inline_image(png_bytes(20, 'b')), inline_image("GIF89a-c")},
              {inline_file("scan.pdf", scan)}, false);
  ASSERT_TRUE(taken) << taken.error().text;
  const std::string stem = fs::path(taken->files[0].path).stem().string();
  const std::string note =
      "\n\n[附件 scan.pdf]\n```\n（扫描件，无文本层；已按 3 "
      "张逐页图片随本消息提供，请直接读取随附图片识别票面要素；"
      "若未见到图片请转人工识别）\n```";

  const auto text_only = expanded(*taken, false);
  // The count covers the three attached images only; with the three scanned pages it would be 6.
  EXPECT_EQ(text_only.text, "看看" + note + "\n\n（图片内容已省略：当前模型不支持图片输入，共 3 张）");
  EXPECT_TRUE(text_only.inline_images.empty());

  const auto with_images = expanded(*taken, true);
  EXPECT_EQ(with_images.text, "看看" + note);
  // Scanned pages come before the message's own images, in page order. The last image was declared
  // as image/png but is sent as image/gif, following its bytes.
  std::vector<InlineImage> want;
  for (int page = 1; page <= 3; ++page)
    want.push_back(
        {"image/png", b64(read_file(session_dir() / (stem + "_p" + std::to_string(page) + ".png")))});
  want.push_back({"image/png", b64(png_bytes(20, 'a'))});
  want.push_back({"image/png", b64(png_bytes(20, 'b'))});
  want.push_back({"image/gif", b64("GIF89a-c")});
  EXPECT_EQ(with_images.inline_images, want);
}

TEST_F(AttachmentExpansionTest, PageImagesInNumericOrder) {
  const std::string stem = "0123456789abcdef";
  // Each file contains its own suffix, so the contents read later tell which file they came from.
  // Pages 1, 2, +4 and 10 count. The others fail as non-numeric, negative, empty, too large for 32
  // bits (4294967296 is 2^32) or not a PNG.
  for (const char* suffix : {"_p10.png", "_p2.png", "_p1.png", "_px.png", "_p-3.png", "_p+4.png", "_p.png",
                             "_p4294967296.png", "_p3.txt"})
    write_file(session_dir() / (stem + suffix), suffix);
  // A page of another document in the same directory must not be listed under this stem.
  write_file(session_dir() / "fedcba9876543210_p5.png", "other");
  const auto pages = list_page_images(session_dir(), stem);
  std::vector<std::uint32_t> numbers;
  for (const auto& page : pages) numbers.push_back(page.page);
  // Sorting by name would put _p10 before _p2, so the order has to come from the parsed number.
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 4, 10}));

  fs::remove(session_dir() / (stem + "_p2.png"));  // deleted after listing: left out without a gap
  const auto read = read_page_images(pages);
  std::vector<std::string> texts;
  for (const auto& bytes : read) texts.emplace_back(base::as_text(bytes));
  EXPECT_EQ(texts, (std::vector<std::string>{"_p1.png", "_p+4.png", "_p10.png"}));
  // A missing directory gives an empty list rather than an error.
  EXPECT_TRUE(list_page_images(session_dir() / "missing", stem).empty());
}

TEST_F(AttachmentExpansionTest, AMissingOfficeSidecarIsRebuilt) {
  const auto taken = process({}, {inline_file("a.docx", docx_bytes(scratch("a.docx"), "第一段"))});
  ASSERT_TRUE(taken);
  const fs::path sidecar = sidecar_text_path(stored(taken->files[0].path));
  // Only the extracted text is removed; the stored document remains, which is what makes a rebuild
  // possible.
  fs::remove(sidecar);
  EXPECT_EQ(expanded(*taken, true).text, "看看\n\n[附件 a.docx]\n```\n第一段\n```");
  // The rebuilt text is also written back to disk, not just used for this message.
  EXPECT_EQ(read_file(sidecar), "第一段");
}

TEST_F(AttachmentExpansionTest, MessagesStayAsTheyAreWithoutAUsableSession) {
  const auto taken = process({inline_image(png_bytes(12))}, {inline_file("a.md", "# a")});
  ASSERT_TRUE(taken);
  const RequestMessage original = RequestMessage::User{"看看", taken->images, taken->files, {}};
  base::Runtime runtime;
  // Each run starts from a fresh copy of the original message, so one expansion cannot influence
  // the next.
  const auto run = [&](std::optional<fs::path> root, std::string session) {
    std::vector<RequestMessage> messages{original};
    boost::asio::co_spawn(runtime.executor(),
                          attachment_content_for_model(runtime.blocking_executor(), std::move(root),
                                                       std::move(session), messages, [] { return true; }),
                          boost::asio::use_future)
        .get();
    return messages[0];
  };
  // A session id containing a slash, or no root directory, leaves the message untouched with its
  // references still in place. The third run uses the same message with both values usable and
  // does expand it.
  EXPECT_EQ(run(root_.path(), "s1/x"), original);
  EXPECT_EQ(run(std::nullopt, "s1"), original);
  const auto done = std::get<RequestMessage::User>(run(root_.path(), "s1"));
  EXPECT_EQ(done.text, "看看\n\n[附件 a.md]\n```\n# a\n```");
  EXPECT_EQ(done.inline_images.size(), 1u);
}

TEST(AttachmentPicks, OneRecordPerPickedFile) {
  test_support::TempDir dir;
  write_file(dir / "a.txt", "abc");
  write_file(dir / "empty.pdf", "");
  fs::create_directories(dir / "folder");
  const auto picked =
      picked_file_infos({dir / "folder", dir / "a.txt", dir / "missing.txt", dir / "empty.pdf"});
  // The folder and the missing path are dropped without an error, and the remaining files keep the
  // order in which they were picked. An empty file still gets a record, with size 0.
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].path, (dir / "a.txt").string());
  EXPECT_EQ(picked[0].name, "a.txt");
  EXPECT_EQ(picked[0].size, 3u);
  EXPECT_EQ(picked[1].name, "empty.pdf");
  EXPECT_EQ(picked[1].size, 0u);
}

}  // namespace
}  // namespace agent::app::attachment_test
