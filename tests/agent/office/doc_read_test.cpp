/*
 * Runs the document reading tool on files made for each test and compares its JSON answers, often
 * as exact text, including the error messages. Arguments go through call(), which drives the
 * tool's coroutine on a runtime shared by the tests and blocks until it finishes; error_of()
 * builds on it for calls that must fail. Files are written into a temporary directory before the
 * call that reads them. Truncation and path resolution are also checked directly, without the
 * tool. The final test sets up its own runtime and goes through the tool's spec and a relative
 * path.
 */
#include "agent/office/doc_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agent/office/doc_read_tool.hpp"
#include "agent/office/office_fixtures.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::resolve_doc_path;
using agent::office::truncate_chars;
using base::Json;

// When ok is false, value is expected to be an object with the message under "error".
struct Answer {
  bool ok;
  Json value;
};

// One call of the tool as the agent core makes it, on a runtime of the tests' own.
Answer call(const Json& args, const std::vector<std::filesystem::path>& roots = {}) {
  // Static, so the calls share one blocking thread, and a read that hangs would hold up the calls
  // after it. The tool is created after the runtime and therefore destroyed before it.
  static base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  static const auto tool = std::make_shared<agent::office::DocReadTool>(runtime.blocking_executor());
  agent::ToolContext ctx;
  ctx.roots = roots;
  // The coroutine runs on the runtime's own thread, so waiting here does not stop it, and args and
  // ctx stay alive until it has finished.
  const auto result =
      boost::asio::co_spawn(runtime.executor(), tool->call(args, ctx), boost::asio::use_future).get();
  // Two levels of failure: an empty result means the call itself broke, while a result whose ok is
  // false is the tool's ordinary error answer.
  EXPECT_TRUE(result) << result.error();
  if (!result) return {false, Json()};
  return {result->ok, result->value};
}

std::string error_of(const Json& args, const std::vector<std::filesystem::path>& roots = {}) {
  const Answer a = call(args, roots);
  EXPECT_FALSE(a.ok) << a.value.dump();
  // The placeholder turns an answer object without "error" into a readable mismatch.
  return a.value.value("error", std::string("<no error>"));
}

Json args_for(const std::filesystem::path& path) { return Json{{"path", path.string()}}; }

TEST(TruncateChars, CutsByCharactersWithTheNote) {
  // The limit counts characters, not bytes: "中文字" is 9 bytes but 3 characters. Text exactly at the
  // limit gets no note, and the note gives the full count. With limit 0 the note stands alone,
  // except that empty text stays empty.
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc\n…（已截断，共 4 字符）");
  EXPECT_EQ(truncate_chars("中文字", 2), "中文\n…（已截断，共 3 字符）");
  EXPECT_EQ(truncate_chars("x", 0), "\n…（已截断，共 1 字符）");
  EXPECT_EQ(truncate_chars("", 0), "");
}

TEST(ResolveDocPath, AbsoluteFirstRootOrCurrentDirectory) {
  EXPECT_EQ(*resolve_doc_path("/a/b.txt", {"/root1"}), "/a/b.txt");
  // The path is joined to the first root as written: "..", "." and, in the checks below, a leading
  // space and "~" are neither resolved nor trimmed.
  EXPECT_EQ(*resolve_doc_path("../x/./b.txt", {"/root1", "/root2"}), "/root1/../x/./b.txt");
  EXPECT_EQ(*resolve_doc_path(" b.txt", {}), std::filesystem::current_path() / " b.txt");
  EXPECT_EQ(*resolve_doc_path("~/b.txt", {}), std::filesystem::current_path() / "~/b.txt");
}

TEST(DocReadTool, ParametersSchema) {
  EXPECT_EQ(
      agent::office::doc_read_parameters().dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"文档路径（绝对路径或相对工作根/当前目录）"},)"
      R"("max_rows":{"type":"integer","default":200,"description":"Excel 每 sheet 最多返回行数"},)"
      R"("max_chars":{"type":"integer","default":20000,"description":"文本类最多返回字符数"}},"required":["path"]})");
}

TEST(DocReadTool, PlainTextBudgets) {
  test_support::TempDir dir;
  office_test::write_file(dir / "hundred.txt", std::string(100, 'a'));
  Json args = args_for(dir / "hundred.txt");
  // At most 4 × max_chars + 16 bytes are read, so 0 still reads 16. Here chars counts what was
  // read, file_bytes is the size of the whole file, and head_only marks that the two differ in
  // extent.
  args["max_chars"] = 0;
  Answer a = call(args);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"kind":"text","text":"","chars":16,"file_bytes":100,"head_only":true})");

  // Exactly the default budget, 4 × 20000 + 16 = 80016, so the whole file is read and head_only is
  // absent, although the text is still cut to 20000 characters.
  office_test::write_file(dir / "exact.log", std::string(80016, 'b'));
  a = call(args_for(dir / "exact.log"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["chars"], 80016);
  EXPECT_EQ(a.value["text"].get<std::string>().size(), 20000u);
  EXPECT_FALSE(a.value.contains("head_only"));

  office_test::write_file(dir / "over.md", std::string(80017, 'c'));
  // Values that are not a non-negative integer fall back to the default 20000. The file is one
  // byte over that budget, so 80016 in the answer proves the default was used. "absent" is a
  // marker for leaving the member out.
  for (const Json& max_chars :
       {Json(-5), Json(12.5), Json("100"), Json(nullptr), Json(true), Json("absent")}) {
    Json over = args_for(dir / "over.md");
    if (max_chars != "absent") over["max_chars"] = max_chars;
    a = call(over);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["chars"], 80016) << max_chars.dump();
    EXPECT_EQ(a.value["file_bytes"], 80017);
    EXPECT_EQ(a.value["head_only"], true);
  }

  // The head ends inside a character: U+FFFD. 1 character → 20 bytes read.
  office_test::write_file(dir / "cut.txt", std::string(19, 'a') + "中文");
  args = args_for(dir / "cut.txt");
  args["max_chars"] = 1;
  a = call(args);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["text"], "a");
  // The 20 bytes read are the 19 letters and the first byte of "中". That lone byte becomes one
  // replacement character, so the count is 19 + 1.
  EXPECT_EQ(a.value["chars"], 20);
  EXPECT_EQ(a.value["file_bytes"], 25);

  office_test::write_file(dir / "big.txt", std::string(2'000'000, 'd'));
  args = args_for(dir / "big.txt");
  // Larger requests are lowered to 400000 characters: 4 × 400000 + 16 = 1600016 bytes read of
  // 2000000.
  args["max_chars"] = 1'000'000;
  a = call(args);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["text"].get<std::string>().size(), 400000u);
  EXPECT_EQ(a.value["chars"], 1'600'016);
  EXPECT_EQ(a.value["head_only"], true);

  // The length 6 is given explicitly because the data contains zero bytes, which would end a plain
  // C string. UTF-16 is not detected: the two mark bytes each become U+FFFD and the zero bytes are
  // kept.
  office_test::write_file(dir / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  a = call(args_for(dir / "utf16.txt"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["text"], std::string("\xEF\xBF\xBD\xEF\xBF\xBDh\0i\0", 10));
}

TEST(DocReadTool, ChoosesTheReaderByExtension) {
  test_support::TempDir dir;
  // No extension, a bare trailing dot, an upper-case extension and a name that merely starts with
  // a dot are all read as text.
  for (const char* name : {"README", "name.", "X.JSON", ".hidden"}) {
    office_test::write_file(dir / name, "plain");
    const Answer a = call(args_for(dir / name));
    ASSERT_TRUE(a.ok) << name;
    EXPECT_EQ(a.value["kind"], "text") << name;
    EXPECT_EQ(a.value["text"], "plain");
  }
  office_test::write_zip(dir / "A.DOCX", {{"word/document.xml",
                                           office_test::docx_xml("<w:p><w:r><w:t>正文</w:t></w:r></w:p>")}});
  Answer a = call(args_for(dir / "A.DOCX"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"kind":"docx","text":"正文","chars":2})");
  Json args = args_for(dir / "A.DOCX");
  // For Word the count covers the full text even when none of it is returned, unlike plain text,
  // where it covers the part read.
  args["max_chars"] = 0;
  EXPECT_EQ(call(args).value.dump(), R"({"kind":"docx","text":"\n…（已截断，共 2 字符）","chars":2})");

  office_test::write_file(dir / "a.doc", "x");
  EXPECT_EQ(error_of(args_for(dir / "a.doc")), "doc_read: 暂不支持的文档类型 '.doc'");
  office_test::write_file(dir / "a.XLSB", "x");
  EXPECT_EQ(error_of(args_for(dir / "a.XLSB")), "doc_read: 暂不支持的文档类型 '.xlsb'");
  // A missing file is reported before its type is judged, so the unsupported extension does not
  // show up in the message.
  EXPECT_EQ(error_of(args_for(dir / "missing.xyz")),
            "doc_read: 文件不存在 " + (dir / "missing.xyz").string());
  // An absent path, a path that is not a string and arguments that are not an object all get the
  // same message.
  EXPECT_EQ(error_of(Json::object()), "doc_read: 'path' is required");
  EXPECT_EQ(error_of(Json{{"path", 3}}), "doc_read: 'path' is required");
  EXPECT_EQ(error_of(Json::array()), "doc_read: 'path' is required");
  office_test::write_file(dir / "bad.docx", "not a zip");
  EXPECT_TRUE(error_of(args_for(dir / "bad.docx")).starts_with("doc_read: 非法 zip: "));
}

TEST(DocReadTool, DirectoriesFifosAndDevicesFailWithoutBlocking) {
  test_support::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(error_of(args_for(dir / "folder")), "doc_read: 读取失败 Is a directory (os error 21)");
  // Nothing ever opens the writing end, so an ordinary blocking open for reading would wait
  // forever and the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(args_for(dir / "pipe")), "doc_read: 读取失败 不是普通文件");
  EXPECT_EQ(error_of(args_for("/dev/null")), "doc_read: 读取失败 不是普通文件");
  // The readers of the other kinds do not wait on a FIFO either.
  for (const char* name : {"pipe.xlsx", "pipe.xls", "pipe.docx", "pipe.pdf", "pipe.ofd", "pipe.pptx"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
    EXPECT_FALSE(call(args_for(dir / name)).ok) << name;
  }
}

TEST(DocReadTool, RelativePathsResolveAgainstTheFirstRoot) {
  test_support::TempDir first, second;
  // The file exists under both roots with different text, so the answer shows which one was read.
  office_test::write_file(first / "note.txt", "first");
  office_test::write_file(second / "note.txt", "second");
  const Answer a = call(Json{{"path", "note.txt"}}, {first.path(), second.path()});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["text"], "first");
}

TEST(DocReadTool, PresentationsSpreadsheetsOfdAndPdf) {
  test_support::TempDir dir;
  // Slide 2 is stored first to show that the answer follows slide numbers, not archive order. Each
  // slide has its own limit of 4000 characters: 4000 pass whole, 4001 are cut with the note, and
  // no top-level "truncated" is set.
  office_test::write_zip(dir / "s.pptx",
                         {{"ppt/slides/slide2.xml", office_test::slide_xml(std::string(4001, 'x'))},
                          {"ppt/slides/slide1.xml", office_test::slide_xml(std::string(4000, 'y'))}});
  Answer a = call(args_for(dir / "s.pptx"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["kind"], "pptx");
  EXPECT_EQ(a.value["slides"][0]["slide"], 1);
  EXPECT_EQ(a.value["slides"][0]["text"], std::string(4000, 'y'));
  EXPECT_EQ(a.value["slides"][1]["slide"], 2);
  EXPECT_EQ(a.value["slides"][1]["text"], std::string(4000, 'x') + "\n…（已截断，共 4001 字符）");
  EXPECT_FALSE(a.value.contains("truncated"));
  // A presentation without slides is a success with an empty list, not an error.
  office_test::write_zip(dir / "none.pptx", {{"ppt/presentation.xml", "<p/>"}});
  EXPECT_EQ(call(args_for(dir / "none.pptx")).value.dump(), R"({"kind":"pptx","slides":[]})");

  std::string rows;
  for (int r = 1; r <= 3; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(r) + "</v></c></row>";
  office_test::write_zip(
      dir / "b.xlsm",
      {{"xl/workbook.xml",
        R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/></Relationships>)"},
       {"xl/worksheets/s.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
  Json args = args_for(dir / "b.xlsm");
  // The limit shortens data, but rows_total still counts all 3 rows, which is why truncated is
  // true.
  args["max_rows"] = 2;
  a = call(args);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(
      a.value.dump(),
      R"({"kind":"excel","path":")" + (dir / "b.xlsm").string() +
          R"(","sheets":[{"name":"S","rows_total":3,"cols_total":1,"truncated":true,"data":[["1"],["2"]]}]})");
  office_test::write_file(dir / "c.xls", "not a workbook");
  EXPECT_TRUE(error_of(args_for(dir / "c.xls")).starts_with("doc_read: 打开失败: XLS 格式错误："));

  // The page content alone is enough here: the archive has no other entries, and the ofd prefix is
  // not declared.
  office_test::write_zip(
      dir / "d.ofd",
      {{"Doc_0/Pages/Page_0/Content.xml",
        "<ofd:TextObject Boundary=\"0 0 1 3\"><ofd:TextCode>发票</ofd:TextCode></ofd:TextObject>"}});
  EXPECT_EQ(call(args_for(dir / "d.ofd")).value.dump(), R"({"kind":"ofd","text":"发票","chars":2})");
  // An OFD page with just an image is an error, whereas the scanned PDF in the next test succeeds
  // with text_layer false.
  office_test::write_zip(dir / "e.ofd", {{"Doc_0/Pages/Page_0/Content.xml", "<ofd:ImageObject/>"}});
  EXPECT_EQ(error_of(args_for(dir / "e.ofd")), "doc_read: OFD 页面无可提取文字（纯图版式）");
}

TEST(DocReadTool, PdfTextLayerAndSizeLimit) {
  test_support::TempDir dir;
  // The PDFs are drawn by Python, so python3 needs the reportlab and PIL packages. The assertion
  // stops the test when the script returns any text, since the files could then be missing.
  ASSERT_EQ(office_test::python3_run(
                "from PIL import Image\nfrom reportlab.lib.utils import ImageReader\n"
                "from reportlab.pdfgen import canvas\n"
                "c = canvas.Canvas('" +
                (dir / "text.PDF").string() +
                "')\n"
                "c.drawString(72, 700, 'Hello PDF')\nc.showPage()\nc.save()\n"
                "c = canvas.Canvas('" +
                (dir / "scan.pdf").string() +
                "')\n"
                "c.drawImage(ImageReader(Image.new('RGB', (64, 64), (9, 9, 9))), 50, 50, 200, 200)\n"
                "c.showPage()\nc.save()\n"),
            "");
  Answer a = call(args_for(dir / "text.PDF"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"kind":"pdf","text":"Hello PDF","chars":9,"text_layer":true})");
  a = call(args_for(dir / "scan.pdf"));
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["text_layer"], false);
  EXPECT_EQ(a.value["chars"], 0);

  const auto big = dir / "big.pdf";
  office_test::write_file(big, "");
  // Growing the empty file with truncate avoids writing 64 MB of data. The limit is 64 × 1024 ×
  // 1024 = 67108864 bytes: one more is refused for its size, while exactly the limit reaches the
  // parser, which then rejects the zero-filled content.
  ASSERT_EQ(::truncate(big.c_str(), 67'108'865), 0);
  EXPECT_EQ(error_of(args_for(big)), "doc_read: PDF 约 64MB，超过 64MB 解析上限");
  ASSERT_EQ(::truncate(big.c_str(), 67'108'864), 0);
  EXPECT_EQ(error_of(args_for(big)),
            "doc_read: PDF 解析失败（无法打开 PDF 文档：文件已损坏、并非 PDF 或设有密码）");
}

}  // namespace

namespace {

TEST(DocReadTool, SpecAndACallOnTheBlockingPool) {
  // Asking for the spec runs no work, so an empty executor is enough.
  const agent::ToolSpec spec = agent::office::DocReadTool(base::Executor()).spec();
  EXPECT_EQ(spec.name, "doc_read");
  EXPECT_EQ(spec.description,
            "读办公文档：Excel(xlsx/xls/ods)→表格数据 · PDF→文本 · OFD→文本 · Word(docx)→正文 · "
            "PPT(pptx)→各页文本 · "
            "txt/md/csv→文本");
  EXPECT_EQ(spec.parameters, agent::office::doc_read_parameters());
  agent::ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  EXPECT_EQ(spec.traits, traits);

  test_support::TempDir dir;
  office_test::write_file(dir / "a.txt", "hello");
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  auto tool = std::make_shared<agent::office::DocReadTool>(runtime.blocking_executor());
  agent::ToolContext ctx;
  ctx.roots = {dir.path()};
  // Captures by reference, which holds because get() waits for the coroutine before the lambda
  // returns.
  auto answer = [&](Json args) {
    return boost::asio::co_spawn(runtime.executor(), tool->call(std::move(args), ctx),
                                 boost::asio::use_future)
        .get();
  };
  const auto ok = answer(Json{{"path", "a.txt"}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->value.dump(), R"({"kind":"text","text":"hello","chars":5})");
  // The path in the message shows that the relative name was resolved against the context's root.
  // The call itself succeeds, and the failure is carried in its ok flag and "error" member.
  const auto failed = answer(Json{{"path", "a.doc"}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value.dump(), R"({"error":"doc_read: 文件不存在 )" + (dir / "a.doc").string() + R"("})");
}

}  // namespace
