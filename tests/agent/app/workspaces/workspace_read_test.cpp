// Workspace file previews: the mode chosen by argument or extension, the text, media and document
// bounds at and just above each limit, the binary-content test, and refusals (a FIFO at once).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/app/workspaces/workspace_read.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"

namespace agent::app {
namespace {

using workspace_rig::write_file;
namespace fs = std::filesystem;

// Reads files of the default workspace through read_workspace_file_mode and checks the JSON or the
// error text. The mode, taken from the argument or else from the extension, decides both the shape
// of the answer and the size bound. Text over its bound is cut and marked truncated, while media
// and documents over theirs are refused. The helpers fix the workspace id, so a test names just a
// file and perhaps a mode.
class WorkspaceReadTest : public workspace_rig::LoadedWorkspaceRig {
 protected:
  fs::path ws() const { return default_folder(); }
  // A file of `size` zero bytes, made sparse.
  void sized(const std::string& name, std::uintmax_t size) {
    // resize_file works on an existing file, so an empty one is written first; the part it adds
    // reads as zeros.
    write_file(ws() / name, "");
    fs::resize_file(ws() / name, size);
  }
  AppResult<base::Json> read(std::string_view path, std::optional<std::string_view> mode = std::nullopt) {
    return read_workspace_file_mode(*registry_, "default", path, mode);
  }
  std::string error_of(std::string_view path, std::optional<std::string_view> mode = std::nullopt) {
    auto got = read(path, mode);
    // A success becomes "ok", so a file read by mistake shows up as a text mismatch in the error
    // checks.
    return got ? std::string("ok") : got.error().text;
  }
};

TEST_F(WorkspaceReadTest, TextPreviewIsBoundedAndTellsBinaryContent) {
  // Four times the bound of 262144: the content stops there, while total_bytes still gives the
  // size of the whole file.
  write_file(ws() / "big.log", std::string(1048576, 'x'));
  auto big = read("big.log");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["content"].get<std::string>().size(), 262144u);
  EXPECT_EQ((*big)["truncated"], true);
  EXPECT_EQ((*big)["total_bytes"], 1048576);

  write_file(ws() / "exact.txt", std::string(262144, 'y'));
  EXPECT_EQ(read("exact.txt").value()["truncated"], false);
  write_file(ws() / "over.txt", std::string(262145, 'y'));
  EXPECT_EQ(read("over.txt").value()["truncated"], true);

  write_file(ws() / "empty", "");
  EXPECT_EQ(read("empty").value().dump(),
            R"({"content":"","is_binary":false,"truncated":false,"total_bytes":0})");

  // 30 per cent control bytes in the sample is still text; one more makes it binary.
  std::string sample(8192, 'a');
  // 2457 of 8192 bytes is 29.99 per cent and 2458 is 30.005, so the limit lies between these two
  // counts.
  for (std::size_t i = 0; i < 2457; ++i) sample[i] = '\x01';
  // The 100 control bytes at the end lie beyond the 8192 sampled. If they counted, the share would
  // be 2557 of 8292, about 30.8 per cent, and the file would be binary.
  write_file(ws() / "thirty.dat", sample + std::string(100, '\x02'));
  EXPECT_EQ(read("thirty.dat").value()["is_binary"], false);
  // 0x1f is the last control value before the space, so this also tests the upper edge of the
  // range.
  sample[2457] = '\x1f';
  write_file(ws() / "more.dat", sample);
  auto binary = read("more.dat");
  EXPECT_EQ(binary.value()["is_binary"], true);
  EXPECT_EQ(binary.value()["content"], "");

  // Invalid UTF-8 is replaced.
  write_file(ws() / "latin.txt", "caf\xe9");
  EXPECT_EQ(read("latin.txt").value()["content"], "caf\xef\xbf\xbd");
}

TEST_F(WorkspaceReadTest, ModeComesFromTheArgumentOrTheExtension) {
  // All files hold the same three bytes, "YWJj" in base64, so the answers differ by name alone.
  for (const char* name :
       {"photo.JPG", "report.PDF", "notes.svg", "archive.zip", "readme", "old.doc", ".png"}) {
    write_file(ws() / name, "abc");
  }
  auto photo = read("photo.JPG");
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->dump(),
            R"({"data_url":"data:image/jpeg;base64,YWJj","media_type":"image/jpeg","total_bytes":3})");
  EXPECT_EQ(read("report.PDF").value().dump(), R"({"data_base64":"YWJj","total_bytes":3})");
  // Extensions without a preview of their own fall back to text, as does a name without one;
  // ".png" is a bare dot name and has no extension.
  for (const char* text : {"notes.svg", "archive.zip", "readme", "old.doc", ".png"}) {
    EXPECT_EQ(read(text).value()["content"], "abc") << text;
  }
  // The argument wins over the extension, and blanks around it are cut.
  EXPECT_EQ(read("photo.JPG", std::string_view(" text ")).value()["content"], "abc");
  EXPECT_EQ(read("report.PDF", std::string_view(" media ")).error().text, "该扩展名不支持媒体预览");
  // Mode names are compared with their letter case, so "Media" is refused.
  EXPECT_EQ(error_of("photo.JPG", "Media"), "mode 只支持 text|media|binary，收到 'Media'");
  EXPECT_EQ(error_of("photo.JPG", " image "), "mode 只支持 text|media|binary，收到 'image'");
  EXPECT_EQ(error_of("notes.svg", "media"), "SVG 不支持图片预览（可添加到对话交给智能体处理）");
  EXPECT_EQ(error_of("archive.zip", "binary"),
            "该扩展名不支持二进制预览（支持 pdf / docx / xlsx / xls / xlsm / csv / ods / pptx）");
}

TEST_F(WorkspaceReadTest, MediaAndDocumentBoundsAtAndJustAbove) {
  const std::string media_text = "文件超过预览上限（8 MB），可在资源管理器中查看";
  const std::string document_text = "文件超过预览上限（25 MB），可在资源管理器中查看";
  // The bounds are 8 × 1048576 = 8388608 and 25 × 1048576 = 26214400 bytes; a file of exactly that
  // size is still accepted.
  sized("at.mp4", 8388608);
  sized("above.mp4", 8388609);
  sized("at.pdf", 26214400);
  sized("above.pdf", 26214401);
  sized("above.zip", 26214401);
  auto media = read("at.mp4");
  ASSERT_TRUE(media) << media.error().text;
  EXPECT_EQ((*media)["total_bytes"], 8388608);
  EXPECT_EQ(error_of("above.mp4"), media_text);
  // In binary mode the size is tested before the extension.
  EXPECT_EQ(error_of("above.mp4", "binary"),
            "该扩展名不支持二进制预览（支持 pdf / docx / xlsx / xls / xlsm / csv / ods / pptx）");
  auto document = read("at.pdf");
  ASSERT_TRUE(document) << document.error().text;
  // Base64 writes 4 characters for 3 bytes. 26214400 / 3 is 8738133 with one byte over, which
  // takes a padded group of its own: 34952532 + 4.
  EXPECT_EQ((*document)["data_base64"].get<std::string>().size(), 26214400u / 3 * 4 + 4);
  EXPECT_EQ(error_of("above.pdf"), document_text);
  // Too large and of the wrong extension, and the size is reported. above.mp4 is over 8 MB but
  // under 25 MB, so in binary mode it passed the size test and failed on its extension.
  EXPECT_EQ(error_of("above.zip", "binary"), document_text);
}

TEST_F(WorkspaceReadTest, RefusalsAndAFifoAnsweredAtOnce) {
  fs::create_directories(ws() / "dir");
  // Opening a FIFO to read normally blocks until a writer opens it. None does here, so a reader
  // that opened the pipe before checking its type would hang.
  ASSERT_EQ(::mkfifo((ws() / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", ws() / "out");
  const std::pair<std::string, std::string> cases[] = {
      {"dir", "路径不是文件"},     {"pipe", "路径不是文件"},   {"missing.txt", "路径不存在"},
      {"out", "路径越出工作空间"}, {"  ", "缺少文件相对路径"}, {"a//b", "路径含空目录段"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(error_of(path), text) << path;
  // Asking for text outright must not get round the file type test.
  EXPECT_EQ(error_of("pipe", "text"), "路径不是文件");
  EXPECT_EQ(read_workspace_file_mode(*registry_, "nope", "a", std::nullopt).error().text, "workspace 'nope'");
}

}  // namespace
}  // namespace agent::app
