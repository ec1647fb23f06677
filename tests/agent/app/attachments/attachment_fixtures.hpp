// Attachments made by the tests: documents (docx, xlsx, pptx, PDFs through reportlab), images of
// a chosen size, and a data directory with the intake that stores them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/app/attachments/attachment_intake.hpp"
#include "agent/app/attachments/attachment_names.hpp"
#include "agent/office/office_fixtures.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::attachment_test {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using test_support::FileSizeLimit;

// A PNG signature followed by `size - 8` bytes of `fill`.
inline std::string png_bytes(std::size_t size, char fill = 'p') {
  std::string bytes(size, fill);
  bytes.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
  return bytes;
}

inline IncomingImage inline_image(std::string_view bytes, std::string mime = "image/png") {
  return IncomingImage{std::move(mime), base::base64_encode(base::as_bytes(bytes)), std::nullopt};
}

inline IncomingFile inline_file(std::string name, std::string_view bytes) {
  return IncomingFile{std::move(name), base::base64_encode(base::as_bytes(bytes)), std::nullopt};
}

inline IncomingFile path_file(std::string name, const fs::path& path) {
  return IncomingFile{std::move(name), std::nullopt, path.string()};
}

inline std::string docx_bytes(const fs::path& scratch, const std::string& paragraph) {
  office_test::write_zip(
      scratch,
      {{"word/document.xml", office_test::docx_xml("<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>")}});
  return read_file(scratch);
}

inline std::string pptx_bytes(const fs::path& scratch, const std::vector<std::string>& slides) {
  office_test::Members members;
  for (std::size_t i = 0; i < slides.size(); ++i)
    members.push_back(
        {"ppt/slides/slide" + std::to_string(i + 1) + ".xml", office_test::slide_xml(slides[i])});
  office_test::write_zip(scratch, members);
  return read_file(scratch);
}

// One sheet "S1" of rows × cols numbers r*100+c from A1.
inline std::string xlsx_bytes(const fs::path& scratch, std::size_t rows, std::size_t cols) {
  const auto column = [](std::size_t col) {
    std::string name;
    for (++col; col > 0; col = (col - 1) / 26)
      name.insert(name.begin(), static_cast<char>('A' + (col - 1) % 26));
    return name;
  };
  std::string data;
  for (std::size_t r = 0; r < rows; ++r) {
    data += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < cols; ++c)
      data +=
          "<c r=\"" + column(c) + std::to_string(r + 1) + "\"><v>" + std::to_string(r * 100 + c) + "</v></c>";
    data += "</row>";
  }
  office_test::write_zip(
      scratch,
      {{"xl/workbook.xml", R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                           R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                           R"(<sheets><sheet name="S1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + data + "</sheetData></worksheet>"}});
  return read_file(scratch);
}

// A PDF of the given pages (an empty text draws an image only: a scanned page).
inline std::string pdf_bytes(const fs::path& scratch, const std::vector<std::string>& pages) {
  std::vector<std::tuple<int, int, std::string>> sized;
  for (const auto& text : pages) sized.emplace_back(612, 792, text);
  EXPECT_EQ(office_test::write_pdf(scratch, sized), "");
  return read_file(scratch);
}

// The runtime the tests' attachment steps run on, as a turn runs them: the file work on its blocking
// pool, the reader children awaited on its threads.
inline base::Runtime& attachment_runtime() {
  static base::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
  return runtime;
}

// A message's attachments taken in as the turn driver takes them in (extract_attachment_text).
inline AppResult<TurnAttachments> take_in_attachments(const AttachmentIntake& intake,
                                                      const std::string& session_id,
                                                      const std::vector<IncomingImage>& images,
                                                      const std::vector<IncomingFile>& files) {
  base::Runtime& runtime = attachment_runtime();
  return boost::asio::co_spawn(
             runtime.executor(),
             extract_attachment_text(runtime.blocking_executor(), intake, session_id, images, files),
             boost::asio::use_future)
      .get();
}

// A data directory with a session "s1" and the intake that stores its attachments.
class AttachmentFixture : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "data"; }
  fs::path session_dir() const { return data() / "attachments" / "s1"; }
  fs::path scratch(const std::string& name) const { return scratch_.path() / name; }
  AttachmentIntake intake(bool accepts_images = true) const {
    return AttachmentIntake{root_.path(), [accepts_images] { return accepts_images; }, {}};
  }
  AppResult<TurnAttachments> process(const std::vector<IncomingImage>& images,
                                     const std::vector<IncomingFile>& files,
                                     bool accepts_images = true) const {
    return take_in_attachments(intake(accepts_images), "s1", images, files);
  }
  // The stored file that a reference names.
  fs::path stored(const std::string& relative) const { return data() / relative; }

  test_support::TempDir root_;
  test_support::TempDir scratch_;
};

}  // namespace agent::app::attachment_test
