// Taking in a message's attachments: the limits of one message, image types from their bytes,
// document sidecars (text, Word, spreadsheet, presentation, PDF) with their cuts, the binary
// fallback, and scanned PDFs turned into page images within the message's budget.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/attachments/attachment_fixtures.hpp"
#include "agent/app/attachments/attachment_sidecar.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "agent/office/pdf_pages.hpp"
#include "base/runtime.hpp"
#include "support/log_capture.hpp"

namespace agent::app::attachment_test {
namespace {

// A file of `size` bytes whose first bytes are `head`, written where an absolute path can name it.
fs::path sized_file(const fs::path& path, std::string_view head, std::uint64_t size) {
  // Growing the file keeps the head, so its type can still be recognised, and fills the rest with
  // zero bytes; no large string has to be built in memory.
  write_file(path, head);
  fs::resize_file(path, size);
  return path;
}

// The sidecar has the stored file's name with a .txt extension, so this works for any stored file
// that got one.
std::string sidecar_of(const fs::path& stored) { return read_file(sidecar_text_path(stored)); }

using AttachmentIntakeTest = AttachmentFixture;

TEST_F(AttachmentIntakeTest, CountLimitIsCheckedBeforeAnythingIsWritten) {
  // 30 images and 2 files make exactly the 32 that are allowed; the file added further down makes
  // 33.
  std::vector<IncomingImage> images(30, inline_image(png_bytes(16)));
  std::vector<IncomingFile> files(2, inline_file("a.bin", "a"));
  const auto passed = process(images, files);
  ASSERT_TRUE(passed) << passed.error().text;
  EXPECT_EQ(passed->images.size(), 30u);
  EXPECT_EQ(passed->files.size(), 2u);
  EXPECT_EQ(names_in(session_dir()).size(), 2u);  // one image and one file: same bytes, same name

  files.push_back(inline_file("b.bin", "b"));
  // Uses a session that has stored nothing yet, so a missing directory proves that the refusal
  // came before the first write.
  const auto refused = take_in_attachments(intake(), "s2", images, files);
  EXPECT_EQ(refused.error(), (AppError{AppErrorKind::BadRequest, "单条消息最多 32 个附件（含图片）"}));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "s2"));
}

TEST_F(AttachmentIntakeTest, SizeLimitsOfAnItemAndOfTheMessage) {
  const std::uint64_t mib20 = kAttachmentItemLimit;
  // The limit is inclusive: 20,971,520 bytes pass and 20,971,521 are refused.
  const auto exact_image = sized_file(scratch("exact.png"), png_bytes(8), mib20);
  const auto over_image = sized_file(scratch("over.png"), png_bytes(8, 'q'), mib20 + 1);
  EXPECT_TRUE(process({{"image/png", std::nullopt, exact_image.string()}}, {}));
  EXPECT_EQ(process({{"image/png", std::nullopt, over_image.string()}}, {}).error().text,
            "第 1 张图片：附件文件超 20 MB 上限（20971521 字节）");
  // Inline data is not checked while it is read: the message's own limit applies.
  EXPECT_EQ(process({inline_image(png_bytes(mib20 + 1))}, {}).error().text, "第 1 张图片压缩后仍超 20 MB");
  EXPECT_TRUE(process({}, {inline_file("big.bin", std::string(mib20, 'b'))}));
  EXPECT_EQ(process({}, {inline_file("big.bin", std::string(mib20 + 1, 'b'))}).error().text,
            "附件「big.bin」超 20 MB 上限");

  // Three images of 20 MiB and a file that makes 64 MiB and one byte: the file fails, the images stay.
  fs::remove_all(session_dir());
  // Stored names derive from the content, so the images must differ or they would collapse into
  // one file. The ninth byte, just after the PNG signature, is the fill character that makes them
  // distinct.
  std::vector<IncomingImage> images;
  for (char fill : {'1', '2', '3'}) {
    const auto path = sized_file(scratch(std::string("img") + fill + ".png"), png_bytes(9, fill), mib20);
    images.push_back({"image/png", std::nullopt, path.string()});
  }
  // Three images take 60 MiB, which leaves 4 MiB; this file is 4,194,305 bytes, one more than
  // fits.
  const auto last = sized_file(scratch("last.bin"), "last", kMessageByteLimit - 3 * mib20 + 1);
  const auto crossed = process(images, {path_file("last.bin", last)});
  EXPECT_EQ(crossed.error(), (AppError{AppErrorKind::BadRequest, "单条消息附件总量超 64 MB 上限"}));
  EXPECT_EQ(names_in(session_dir()).size(), 3u);
  // Removing that single byte brings the message to exactly 64 MiB, which is accepted.
  fs::resize_file(last, kMessageByteLimit - 3 * mib20);
  EXPECT_TRUE(process(images, {path_file("last.bin", last)}));
}

TEST_F(AttachmentIntakeTest, ItemsThatCannotBeReadOrRecognised) {
  // The requests run while this table is being built, and the loop below only compares their
  // results. Item numbers in the messages count from 1, so the bad second image is reported as 第 2
  // 张. The declared type does not help the PDF bytes, and a path that starts in the staging
  // directory is still refused when it contains "..".
  const std::pair<AppResult<TurnAttachments>, std::string> cases[] = {
      {process({inline_image(png_bytes(16)), {"image/png", "aGVs bG8=", std::nullopt}}, {}),
       "第 2 张图片：附件解码失败：base64 文本无效"},
      {process({inline_image("%PDF-1.4")}, {}), "第 1 张不是可识别的图片（png/jpeg/webp/gif）"},
      {process({}, {{"C:\\x\\a.pdf", std::nullopt, "data/x.pdf"}}), "附件「C:\\x\\a.pdf」：非法附件路径"},
      {process({}, {{"a.pdf", std::nullopt, "attachments/_staging/../x"}}), "附件「a.pdf」：非法附件路径"},
      {process({}, {{"a.pdf", std::nullopt, std::nullopt}}),
       "附件「a.pdf」：附件缺少内容（data_base64 / path 二选一）"},
      {take_in_attachments(intake(), "a/b", {}, {inline_file("a.txt", "a")}), "非法会话 id"},
      {take_in_attachments(AttachmentIntake{}, "s1", {}, {inline_file("a.txt", "a")}),
       "未配置数据目录，无法接收附件"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), (AppError{AppErrorKind::BadRequest, text}));
  }
}

TEST_F(AttachmentIntakeTest, ImagesAreTypedByTheirBytesAndMarkedForTheModel) {
  const std::string gif = "GIF89a-image";
  for (const bool accepts : {true, false}) {
    // The declared type is wrong on purpose: the extension and the recorded type must both follow
    // the GIF bytes.
    const auto result = process({inline_image(gif, "image/png")}, {}, accepts);
    ASSERT_TRUE(result) << result.error().text;
    // The model's image support changes only the sent_as mark. The image is stored either way, and
    // the second round arrives at the same path because the bytes are the same.
    const ImageRef want{"attachments/s1/" + content_name(base::as_bytes(gif)) + ".gif", "image/gif",
                        gif.size(), accepts ? "image_url" : "omitted"};
    EXPECT_EQ(result->images, std::vector<ImageRef>{want});
    EXPECT_EQ(read_file(stored(want.path)), gif);
  }
}

TEST_F(AttachmentIntakeTest, DocumentsGetTheirTextSidecars) {
  // Must exist before the attachments are processed, since the extraction failure checked at the
  // end is logged during that call.
  test_support::LogCapture logs;
  const std::string long_log(70'000, 'l');
  // Longer than the 65,536 characters kept in a sidecar, so an unwanted cut of the text file would
  // show.
  const std::string plain = "整段文本\n" + std::string(70'000, 't');
  const auto result = process(
      {}, {inline_file("C:\\docs\\Report.DOCX", docx_bytes(scratch("a.docx"), "正文一段")),
           inline_file("book.xlsx", xlsx_bytes(scratch("b.xlsx"), 500, 50)),
           inline_file("deck.pptx", pptx_bytes(scratch("c.pptx"), {"first", "second"})),
           inline_file("run.log", long_log), inline_file("notes.txt", plain), inline_file("conf.yml", "a: 1"),
           inline_file("report.doc", "old word"), inline_file("tool.exe", "MZ")});
  ASSERT_TRUE(result) << result.error().text;
  const auto& files = result->files;
  ASSERT_EQ(files.size(), 8u);
  // The name loses its directory part but keeps its case, so C:\docs\Report.DOCX is shown as
  // Report.DOCX. The old .doc format counts as binary although it is an office file.
  const std::pair<std::string, std::string> names_and_kinds[] = {
      {"Report.DOCX", "office"}, {"book.xlsx", "office"}, {"deck.pptx", "office"},  {"run.log", "text"},
      {"notes.txt", "text"},     {"conf.yml", "text"},    {"report.doc", "binary"}, {"tool.exe", "binary"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, names_and_kinds[i].first);
    EXPECT_EQ(files[i].kind, names_and_kinds[i].second) << files[i].name;
  }
  // Stored extensions are normalised, unlike the names shown: .DOCX becomes .docx, .yml becomes
  // .yaml, and binary files get .bin.
  EXPECT_TRUE(files[0].path.ends_with(".docx"));
  EXPECT_TRUE(files[5].path.ends_with(".yaml"));
  EXPECT_TRUE(files[6].path.ends_with(".bin"));
  EXPECT_EQ(files[3].bytes, 70'000u);

  EXPECT_EQ(sidecar_of(stored(files[0].path)), "正文一段");
  const std::string sheet = sidecar_of(stored(files[1].path));
  EXPECT_TRUE(sheet.starts_with("【工作表 S1】\n0\t1\t2\t")) << sheet.substr(0, 80);
  EXPECT_TRUE(sheet.ends_with("\n…（表格已截断）\n\n"));
  // One line break after the heading, 200 after the rows that are kept of 500, and two after the
  // truncation marker.
  EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '\n'), 1 + 200 + 2);
  // Cells hold row*100+column counted from 0, so the 200th row starts at 199*100 = 19900 and its
  // 40th column holds 19939. Finding 19940 would mean that a 41st column was kept.
  const std::string row200 = "19900\t19901\t";
  EXPECT_NE(sheet.find("\n" + row200), std::string::npos);
  EXPECT_NE(sheet.find("\t19939\n"), std::string::npos);  // column 40 is the last one kept
  EXPECT_EQ(sheet.find("\t19940"), std::string::npos);
  EXPECT_EQ(sidecar_of(stored(files[2].path)), "【第 1 页】\nfirst\n\n【第 2 页】\nsecond");
  EXPECT_EQ(sidecar_of(stored(files[3].path)), std::string(65'536, 'l') + "\n…（内容过长，已截断）");
  // A text file is its own sidecar and stays whole.
  EXPECT_EQ(read_file(stored(files[4].path)), plain);
  EXPECT_EQ(sidecar_of(stored(files[5].path)), "a: 1");
  EXPECT_FALSE(fs::exists(sidecar_text_path(stored(files[6].path))));
  EXPECT_FALSE(fs::exists(sidecar_text_path(stored(files[7].path))));
  // A failed extraction does not fail the message; the file is kept as binary and the reason is
  // only logged.
  EXPECT_NE(logs.text().find("附件提取失败，按 binary 兜底：无法提取的 office 格式：doc"), std::string::npos);
}

TEST_F(AttachmentIntakeTest, PdfTextLayerAndScannedPages) {
  // The second and third PDFs sit on either side of the scan threshold. Blanks are not counted, so
  // "abcdefghij klmnopqrs" has 19 visible characters and is treated as a scan, while one more
  // letter makes 20 and counts as a text layer.
  const auto result =
      process({}, {inline_file("two.pdf", pdf_bytes(scratch("two.pdf"), {"page one text", "page two text"})),
                   inline_file("nineteen.pdf", pdf_bytes(scratch("19.pdf"), {"abcdefghij klmnopqrs"})),
                   inline_file("twenty.pdf", pdf_bytes(scratch("20.pdf"), {"abcdefghij klmnopqrst"})),
                   inline_file("scan.pdf", pdf_bytes(scratch("scan.pdf"), {"", "", ""})),
                   inline_file("broken.pdf", "%PDF-1.4 nothing")});
  ASSERT_TRUE(result) << result.error().text;
  const auto& files = result->files;
  const auto stem = [&](std::size_t i) { return fs::path(files[i].path).stem().string(); };
  // A scanned PDF keeps the kind pdf; only the one that cannot be read at all falls back to
  // binary.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(files[i].kind, "pdf");
  EXPECT_EQ(files[4].kind, "binary");
  EXPECT_EQ(sidecar_of(stored(files[0].path)), "page one text\n\npage two text");
  EXPECT_EQ(sidecar_of(stored(files[2].path)), "abcdefghij klmnopqrst");

  const auto names = names_in(session_dir());
  const auto has = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The page with 19 visible characters is rendered as an image, while the PDFs with enough text
  // get none.
  EXPECT_TRUE(has(stem(1) + "_p1.png"));
  EXPECT_FALSE(has(stem(2) + "_p1.png"));
  EXPECT_FALSE(has(stem(0) + "_p1.png"));
  for (const char* page : {"_p1.png", "_p2.png", "_p3.png"}) EXPECT_TRUE(has(stem(3) + page)) << page;
  EXPECT_FALSE(has(stem(3) + "_p4.png"));
  EXPECT_EQ(sidecar_of(stored(files[3].path)),
            "（扫描件，无文本层；已按 3 "
            "张逐页图片随本消息提供，请直接读取随附图片识别票面要素；若未见到图片请转人工识别）");
}

TEST_F(AttachmentIntakeTest, ScannedPagesStayWithinWhatTheMessageHasLeft) {
  const std::string scan = pdf_bytes(scratch("scan.pdf"), {"", "", "", "", "", "", "", ""});
  // Renders the same file directly to learn the page sizes from which the budget is built. This
  // relies on intake rendering pages of the same size with the same two limits.
  const auto pages = office::pdfium_render_pages(scratch("scan.pdf"), kScanPageLimit, kScanPageWidth);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 5u);  // of 8 pages, 5 are rendered
  // Images fill the message up to the PDF and a budget that holds only two of the pages.
  const std::uint64_t room = (*pages)[0].size() + (*pages)[1].size() + 1;
  std::uint64_t left = kMessageByteLimit - scan.size() - room;
  std::vector<IncomingImage> images;
  // Fills the rest of the message with images no larger than the item limit: 45 MiB, for example,
  // would be split into 20, 20 and 5. The fill letter changes each time, so each image has its own
  // content and name.
  for (char fill = 'a'; left > 0; ++fill) {
    const std::uint64_t size = std::min<std::uint64_t>(left, kAttachmentItemLimit);
    images.push_back(
        {"image/png", std::nullopt,
         sized_file(scratch(std::string("i") + fill + ".png"), png_bytes(9, fill), size).string()});
    left -= size;
  }
  const auto result = process(images, {inline_file("scan.pdf", scan)});
  ASSERT_TRUE(result) << result.error().text;
  const std::string stem = fs::path(result->files[0].path).stem().string();
  // Pages that no longer fit are left out without failing the message, and the note in the sidecar
  // states the number actually stored, 2, not the 5 that could be rendered.
  EXPECT_TRUE(fs::exists(session_dir() / (stem + "_p2.png")));
  EXPECT_FALSE(fs::exists(session_dir() / (stem + "_p3.png")));
  EXPECT_EQ(sidecar_of(stored(result->files[0].path)),
            "（扫描件，无文本层；已按 2 "
            "张逐页图片随本消息提供，请直接读取随附图片识别票面要素；若未见到图片请转人工识别）");
}

TEST_F(AttachmentIntakeTest, ARenderFailureLeavesTheNoTextNote) {
  // A library that does not load makes the renderer fail while the text still comes through.
  write_file(scratch("pdfium") / "libpdfium.so", "not a shared object");
  ::setenv("ZEL_AGENT_PDFIUM_DIR", scratch("pdfium").c_str(), 1);
  // The environment variable applies to the whole process, so it is set just for this call and
  // cleared before the first assertion, whose failure would leave the test early.
  const auto result = process({}, {inline_file("scan.pdf", pdf_bytes(scratch("scan.pdf"), {""}))});
  ::unsetenv("ZEL_AGENT_PDFIUM_DIR");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->files[0].kind, "pdf");
  // With no page image stored, the sidecar must hold the fixed note instead of the one that
  // announces page images.
  EXPECT_EQ(sidecar_of(stored(result->files[0].path)), kScanNoTextNote);
  EXPECT_EQ(names_in(session_dir()).size(), 2u);  // the PDF and its sidecar, no page
}

TEST_F(AttachmentIntakeTest, ASidecarWriteThatFailsMidwayLeavesNoPartialSidecar) {
  // Repeated letters compress well, so the document stays below the 4096-byte limit while its
  // 20,000 characters of text exceed it. The assertion below guards this: a larger document could
  // not be stored itself, and the sidecar write would not be what fails.
  const std::string docx = docx_bytes(scratch("a.docx"), std::string(20'000, 'w'));
  ASSERT_LT(docx.size(), 4096u);
  AppResult<TurnAttachments> result;
  {
    // The limit lasts only for this block, so the checks afterwards run without it.
    FileSizeLimit limit(4096);
    result = process({}, {inline_file("a.docx", docx)});
  }
  ASSERT_TRUE(result) << result.error().text;
  // A sidecar that cannot be written is handled like a failed extraction: the intact document
  // stays and its kind becomes binary.
  EXPECT_EQ(result->files[0].kind, "binary");
  EXPECT_EQ(read_file(stored(result->files[0].path)), docx);
  // The document must be the only file left, which also rules out a leftover temporary file.
  EXPECT_EQ(names_in(session_dir()),
            std::vector<std::string>{fs::path(result->files[0].path).filename().string()});
}

TEST_F(AttachmentIntakeTest, ExtractionRunsOnTheBlockingPool) {
  base::Runtime runtime;
  // The intake and both lists are temporaries that live until the end of this whole expression.
  // Since get() is part of it, they outlast the coroutine that uses them.
  const auto result =
      boost::asio::co_spawn(
          runtime.executor(),
          extract_attachment_text(runtime.blocking_executor(), intake(false), "s1",
                                  {inline_image(png_bytes(16))}, {inline_file("a.md", "# title")}),
          boost::asio::use_future)
          .get();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->images[0].sent_as, "omitted");
  EXPECT_EQ(result->files[0].kind, "text");
  EXPECT_EQ(sidecar_of(stored(result->files[0].path)), "# title");
}

TEST(AttachmentSidecar, SheetsAndSlidesAsText) {
  // The second sheet covers the odd cases: a name that is not a string is shown as "?", and a
  // sheet without rows still gets its truncation marker. In the first sheet the shorter row is not
  // padded with tabs.
  const base::Json reading = {{"sheets",
                               {{{"name", "A"}, {"data", {{"x", 1, "y"}, {"z"}}}, {"truncated", false}},
                                {{"name", 7}, {"data", base::Json::array()}, {"truncated", true}}}}};
  EXPECT_EQ(render_sheets_text(reading), "【工作表 A】\nx\ty\nz\n\n【工作表 ?】\n…（表格已截断）\n\n");
  EXPECT_EQ(render_sheets_text(base::Json::object()), "");
  // The heading takes the slide's own number, 3, rather than its position in the list.
  EXPECT_EQ(number_slide_texts({{3, "X"}}), std::vector<std::string>{"【第 3 页】\nX"});
  EXPECT_EQ(sidecar_text_path("/d/0123456789abcdef.pdf"), fs::path("/d/0123456789abcdef.txt"));
  // The ideographic space U+3000 counts as blank like the ASCII space, line break and tab, which
  // leaves a, b and c.
  EXPECT_EQ(visible_char_count(" a\u3000b\n\tc "), 3u);
}

}  // namespace
}  // namespace agent::app::attachment_test
