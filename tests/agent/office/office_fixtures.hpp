// Test documents built in code: ZIP packages written with libzip, plain files, and the member
// size fields of a written archive patched to describe a hostile package.
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/proc_files.hpp"

namespace office_test {

using Members = std::vector<std::pair<std::string, std::string>>;

// Names are stored as UTF-8 (flagged so when not ASCII); `name_encoding` ZIP_FL_ENC_CP437 stores
// their bytes unflagged.
inline void write_zip(const std::filesystem::path& path, const Members& members,
                      zip_flags_t name_encoding = ZIP_FL_ENC_UTF_8) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : members) {
    // libzip reads the buffer when the archive is closed, so keep a copy alive until then.
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
    if (zip_file_add(archive, name.c_str(), source, name_encoding) < 0)
      throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Rewrites the uncompressed size of every member, in its local header and in the central
// directory, to `declared`.
inline void patch_declared_sizes(const std::filesystem::path& path, std::uint32_t declared) {
  std::string bytes = read_file(path);
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i)
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((declared >> (8 * i)) & 0xFF);
  };
  for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, std::string("PK\x03\x04", 4)) == 0) put32(i + 22);
    if (bytes.compare(i, 4, std::string("PK\x01\x02", 4)) == 0) put32(i + 24);
  }
  write_file(path, bytes);
}

// A Word document whose body is the given XML (inside w:body).
inline std::string docx_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string slide_xml(const std::string& text) {
  return R"(<p:sld xmlns:a="a" xmlns:p="p"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>)" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// XLSX packages built in code: sheets of the given <sheetData> content, and optionally shared
// strings (the content of <sst>) and styles (of <styleSheet>).
struct XlsxSheet {
  std::string name;
  std::string rows;  // the content of <sheetData>
};

inline Members xlsx_package(const std::vector<XlsxSheet>& sheets, const std::string& shared_strings = "",
                            const std::string& styles = "", bool date1904 = false) {
  std::string workbook = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)";
  if (date1904) workbook += R"(<workbookPr date1904="1"/>)";
  workbook += "<sheets>";
  std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  Members members;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string part = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
    workbook += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" +
                id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Type=\"http://x/worksheet\" Target=\"" + part + "\"/>";
    members.push_back({"xl/" + part, "<worksheet><sheetData>" + sheets[i].rows + "</sheetData></worksheet>"});
  }
  workbook += "</sheets></workbook>";
  if (!shared_strings.empty()) {
    rels += R"(<Relationship Id="rIdS" Type="http://x/sharedStrings" Target="sharedStrings.xml"/>)";
    members.push_back({"xl/sharedStrings.xml", "<sst>" + shared_strings + "</sst>"});
  }
  if (!styles.empty()) {
    rels += R"(<Relationship Id="rIdT" Type="http://x/styles" Target="styles.xml"/>)";
    members.push_back({"xl/styles.xml", "<styleSheet>" + styles + "</styleSheet>"});
  }
  rels += "</Relationships>";
  members.push_back({"xl/workbook.xml", workbook});
  members.push_back({"xl/_rels/workbook.xml.rels", rels});
  return members;
}

// A spreadsheet of one text of `text_bytes` letters shown by `rows` × `cols` cells: in an ODS, one
// cell repeated across columns and rows; in an XLSX, one shared string named by every cell. Both
// are a few kilobytes on disk.
inline void write_repeated_text_ods(const std::filesystem::path& path, std::size_t text_bytes, int cols,
                                    int rows) {
  write_zip(
      path,
      {{"content.xml",
        R"(<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x"><office:body>)"
        R"(<office:spreadsheet><table:table table:name="S"><table:table-row table:number-rows-repeated=")" +
            std::to_string(rows) +
            R"("><table:table-cell office:value-type="string" table:number-columns-repeated=")" +
            std::to_string(cols) + R"("><text:p>)" + std::string(text_bytes, 'A') +
            R"(</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>)"
            R"(</office:body></office:document-content>)"}});
}

inline void write_shared_text_xlsx(const std::filesystem::path& path, std::size_t text_bytes, int rows,
                                   int cols) {
  std::string cells;
  for (int r = 1; r <= rows; ++r) {
    cells += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < cols; ++c) {
      std::string column;
      for (int n = c + 1; n > 0; n = (n - 1) / 26) column.insert(column.begin(), char('A' + (n - 1) % 26));
      cells += "<c r=\"" + column + std::to_string(r) + "\" t=\"s\"><v>0</v></c>";
    }
    cells += "</row>";
  }
  write_zip(path, xlsx_package({{"S", cells}}, "<si><t>" + std::string(text_bytes, 'A') + "</t></si>"));
}

// An XLSX of `count` one-letter shared strings (17 bytes of XML each): a few hundred kilobytes on
// disk, some hundred bytes of memory per string for a reader that keeps them.
inline void write_many_strings_xlsx(const std::filesystem::path& path, std::size_t count) {
  std::string strings;
  strings.reserve(count * 17);
  for (std::size_t i = 0; i < count; ++i) strings += "<si><t>a</t></si>";
  write_zip(path, xlsx_package({{"S", R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"}}, strings));
}

// Runs a script with Debian's python3 (where python3-xlwt and python3-reportlab live); answers
// the empty text on success, else what the script printed.
inline std::string python3_run(const std::string& script) {
  char name[] = "/tmp/tv-office-fixture-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  write_file(name, script);
  const std::string cmd = std::string("/usr/bin/python3 ") + name + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) == 0)
      out.clear();
    else if (out.empty())
      out = "python3 failed";
  } else {
    out = "popen failed";
  }
  ::unlink(name);
  return out;
}

// Writes a PDF with reportlab: one page per entry of `pages`, each (width, height, text); an empty
// text draws an image only (a scanned page, without a text layer).
inline std::string write_pdf(const std::filesystem::path& path,
                             const std::vector<std::tuple<int, int, std::string>>& pages) {
  std::string script =
      "from PIL import Image\nfrom reportlab.lib.utils import ImageReader\nfrom reportlab.pdfgen import "
      "canvas\n"
      "scan = ImageReader(Image.new('RGB', (64, 64), (200, 30, 30)))\nc = canvas.Canvas('" +
      path.string() + "')\n";
  for (const auto& [w, h, text] : pages) {
    script += "c.setPageSize((" + std::to_string(w) + ", " + std::to_string(h) + "))\n";
    if (text.empty()) {
      script += "c.drawImage(scan, 50, 50, 200, 200)\n";
    } else {
      script += "c.drawString(72, 700, '" + text + "')\n";
    }
    script += "c.showPage()\n";
  }
  return python3_run(script + "c.save()\n");
}

// Writes a PDF by hand whose `pages` pages all show one Flate-compressed content stream, inflating
// to the bytes the Python expression `content` gives (b'q ' * 4000000: four million unbalanced
// graphics-state saves in a few kilobytes).
inline std::string write_flate_pdf(const std::filesystem::path& path, const std::string& content,
                                   int pages = 1) {
  return python3_run(
      "import zlib\n"
      "data = zlib.compress(" +
      content +
      ", 9)\n"
      "n = " +
      std::to_string(pages) +
      "\n"
      "objs = {1: b'<< /Type /Catalog /Pages 2 0 R >>',\n"
      "        2: b'<< /Type /Pages /Kids [' + b' '.join(b'%d 0 R' % (4 + i) for i in range(n)) +\n"
      "           b'] /Count %d >>' % n,\n"
      "        3: b'<< /Length %d /Filter /FlateDecode >>\\nstream\\n' % len(data) + data + "
      "b'\\nendstream'}\n"
      "for i in range(n):\n"
      "    objs[4 + i] = b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>'\n"
      "out = bytearray(b'%PDF-1.4\\n')\n"
      "offsets = {}\n"
      "for k in sorted(objs):\n"
      "    offsets[k] = len(out)\n"
      "    out += b'%d 0 obj\\n' % k + objs[k] + b'\\nendobj\\n'\n"
      "xref = len(out)\n"
      "size = max(objs) + 1\n"
      "out += b'xref\\n0 %d\\n0000000000 65535 f \\n' % size\n"
      "for k in range(1, size):\n"
      "    out += b'%010d 00000 n \\n' % offsets[k]\n"
      "out += b'trailer\\n<< /Size %d /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % (size, xref)\n"
      "open('" +
      path.string() + "', 'wb').write(out)\n");
}

// The pids of this process's children whose command line holds `marker` (the reader's argument).
inline std::vector<int> children_with_argument(const std::string& marker) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = test_support::read_proc_file("/proc/" + pid + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    const std::string args = test_support::read_proc_file("/proc/" + pid + "/cmdline");
    if (args.find(marker) != std::string::npos) found.push_back(std::stoi(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace office_test
