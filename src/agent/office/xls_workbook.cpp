// XLS workbooks: the "Workbook" stream of a compound file (CFB) read as BIFF8 records. Numbers
// with a date format become serial numbers in the 1900 date system; errors and booleans keep
// their kind.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "agent/office/biff_values.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/spreadsheet.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"

namespace agent::office::xls_workbook_detail {

constexpr std::string_view kPrefix = "XLS 格式错误：";
constexpr double kDays1904 = 1462;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;

base::Error xls_error(std::string text, base::ErrorKind kind = base::ErrorKind::Parse) {
  return base::Error(kind, std::string(kPrefix) + std::move(text));
}

std::uint32_t le(std::string_view data, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    v |= std::uint32_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
  return v;
}

// ---- compound file ----

// The named stream of a compound file, or an error.
base::Result<std::string> cfb_stream(std::string_view file, std::u16string_view wanted_a,
                                     std::u16string_view wanted_b) {
  constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  if (file.size() < 512 || file.substr(0, 8) != kSignature)
    return base::fail(xls_error("不是 OLE2 复合文档"));
  const std::uint32_t shift = le(file, 0x1E, 2);
  const std::uint32_t mini_shift = le(file, 0x20, 2);
  if ((shift != 9 && shift != 12) || mini_shift != 6) return base::fail(xls_error("复合文档扇区大小无效"));
  const std::size_t sector_size = std::size_t{1} << shift;
  const std::size_t sector_count = file.size() / sector_size - 1 + (file.size() % sector_size != 0 ? 1 : 0);
  auto sector = [&](std::uint32_t n) -> std::string_view {
    const std::size_t at = (std::size_t{n} + 1) * sector_size;
    if (n > kMaxRegularSector || at >= file.size()) return {};
    return file.substr(at, std::min(sector_size, file.size() - at));
  };

  // The FAT sectors: 109 listed in the header, the rest in the DIFAT chain.
  std::vector<std::uint32_t> fat_sectors;
  const std::uint32_t fat_count = le(file, 0x2C, 4);
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i)
    fat_sectors.push_back(le(file, 0x4C + i * 4, 4));
  std::uint32_t difat = le(file, 0x44, 4);
  for (std::size_t guard = 0; difat <= kMaxRegularSector && fat_sectors.size() < fat_count; ++guard) {
    const std::string_view s = sector(difat);
    if (s.size() < sector_size || guard > sector_count) return base::fail(xls_error("复合文档 DIFAT 损坏"));
    for (std::size_t i = 0; i + 1 < sector_size / 4 && fat_sectors.size() < fat_count; ++i) {
      fat_sectors.push_back(le(s, i * 4, 4));
    }
    difat = le(s, sector_size - 4, 4);
  }
  std::vector<std::uint32_t> fat;
  for (const std::uint32_t n : fat_sectors) {
    const std::string_view s = sector(n);
    for (std::size_t i = 0; i + 4 <= s.size(); i += 4) fat.push_back(le(s, i, 4));
  }
  // A chain of sectors read into one buffer, stopping at its end, a loop or a bad link.
  auto read_chain = [&](std::uint32_t start, const std::vector<std::uint32_t>& table, auto&& block,
                        std::size_t block_size, std::size_t limit) -> base::Result<std::string> {
    std::string out;
    std::uint32_t n = start;
    for (std::size_t steps = 0; n != kEndOfChain && out.size() < limit; ++steps) {
      if (n >= table.size() || steps > table.size()) return base::fail(xls_error("复合文档扇区链损坏"));
      const std::string_view b = block(n);
      if (b.empty()) return base::fail(xls_error("复合文档扇区链损坏"));
      out.append(b.substr(0, std::min(block_size, b.size())));
      n = table[n];
    }
    if (out.size() > limit) out.resize(limit);
    return out;
  };
  auto directory = read_chain(le(file, 0x30, 4), fat, sector, sector_size, file.size());
  if (!directory) return base::fail(std::move(directory.error()));

  struct Entry {
    std::u16string name;
    std::uint32_t type, start;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  for (std::size_t at = 0; at + 128 <= directory->size(); at += 128) {
    const std::string_view e = std::string_view(*directory).substr(at, 128);
    const std::uint32_t name_bytes = std::min<std::uint32_t>(le(e, 0x40, 2), 64);
    std::u16string name;
    for (std::uint32_t i = 0; i + 2 <= name_bytes; i += 2) {
      const auto c = static_cast<char16_t>(le(e, i, 2));
      if (c == 0) break;
      name.push_back(c);
    }
    const std::uint64_t size =
        shift == 9 ? le(e, 0x78, 4) : (std::uint64_t{le(e, 0x7C, 4)} << 32 | le(e, 0x78, 4));
    entries.push_back({std::move(name), le(e, 0x42, 1), le(e, 0x74, 4), size});
  }
  if (entries.empty() || entries[0].type != 5) return base::fail(xls_error("复合文档目录损坏"));
  auto equal_ci = [](std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lo = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
      if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
  };
  const Entry* stream = nullptr;
  for (const std::u16string_view wanted : {wanted_a, wanted_b}) {
    for (const auto& e : entries) {
      if (e.type == 2 && equal_ci(e.name, wanted)) {
        stream = &e;
        break;
      }
    }
    if (stream != nullptr) break;
  }
  if (stream == nullptr) return base::fail(xls_error("复合文档中没有 Workbook 流"));
  if (stream->size > file.size()) return base::fail(xls_error("Workbook 流长度无效"));
  const auto size = static_cast<std::size_t>(stream->size);
  if (size >= le(file, 0x38, 4)) return read_chain(stream->start, fat, sector, sector_size, size);

  // A small stream lives in the mini stream, addressed through the mini FAT.
  auto mini_fat_bytes = read_chain(le(file, 0x3C, 4), fat, sector, sector_size, file.size());
  if (!mini_fat_bytes) return base::fail(std::move(mini_fat_bytes.error()));
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t i = 0; i + 4 <= mini_fat_bytes->size(); i += 4)
    mini_fat.push_back(le(*mini_fat_bytes, i, 4));
  auto mini_stream = read_chain(entries[0].start, fat, sector, sector_size, file.size());
  if (!mini_stream) return base::fail(std::move(mini_stream.error()));
  const std::string_view mini = *mini_stream;
  auto mini_block = [&](std::uint32_t n) -> std::string_view {
    const std::size_t at = std::size_t{n} * 64;
    return at < mini.size() ? mini.substr(at, std::min<std::size_t>(64, mini.size() - at))
                            : std::string_view();
  };
  return read_chain(stream->start, mini_fat, mini_block, 64, size);
}

// ---- BIFF8 records ----

struct Record {
  std::uint16_t type;
  std::string_view data;
  std::vector<std::string_view> continues;  // CONTINUE records that follow
};

constexpr std::uint16_t kFormula = 0x0006, kEof = 0x000A, kFilePass = 0x002F, kDateMode = 0x0022,
                        kContinue = 0x003C, kBoundSheet = 0x0085, kMulRk = 0x00BD, kXf = 0x00E0,
                        kSst = 0x00FC, kLabelSst = 0x00FD, kNumber = 0x0203, kLabel = 0x0204,
                        kBoolErr = 0x0205, kString = 0x0207, kRk = 0x027E, kFormat = 0x041E, kBof = 0x0809;

// Reads the records starting at `pos`; fn returns false to stop.
template <class Fn>
void for_each_record(std::string_view stream, std::size_t pos, Fn&& fn) {
  while (pos + 4 <= stream.size()) {
    const auto type = static_cast<std::uint16_t>(le(stream, pos, 2));
    const std::size_t len = le(stream, pos + 2, 2);
    if (pos + 4 + len > stream.size()) return;
    Record r{type, stream.substr(pos + 4, len), {}};
    pos += 4 + len;
    while (pos + 4 <= stream.size() && le(stream, pos, 2) == kContinue) {
      const std::size_t clen = le(stream, pos + 2, 2);
      if (pos + 4 + clen > stream.size()) return;
      r.continues.push_back(stream.substr(pos + 4, clen));
      pos += 4 + clen;
    }
    if (!fn(r)) return;
  }
}

// A reader over a record and its CONTINUE records. Strings that cross into a CONTINUE record
// restart there with a fresh option byte.
class RecordReader {
 public:
  explicit RecordReader(const Record& r) : record_(r), current_(r.data) {}
  bool ok() const { return ok_; }

  std::uint32_t uint(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return v;
  }
  void skip(std::size_t bytes) {
    for (std::size_t i = 0; i < bytes && ok_; ++i) byte();
  }
  // XLUnicodeRichExtendedString / XLUnicodeString: count (1 or 2 bytes), options, characters.
  std::string unicode_string(std::size_t count_bytes, bool rich_ext) {
    const std::uint32_t count = uint(count_bytes);
    std::uint8_t options = byte();
    std::uint32_t runs = 0, ext = 0;
    if (rich_ext && (options & 0x08) != 0) runs = uint(2);
    if (rich_ext && (options & 0x04) != 0) ext = uint(4);
    std::u16string units;
    units.reserve(std::min<std::uint32_t>(count, 65536));
    for (std::uint32_t i = 0; i < count && ok_; ++i) {
      if (pos_ >= current_.size() && next_ < record_.continues.size()) {
        advance();
        options = byte();
      }
      units.push_back(static_cast<char16_t>((options & 0x01) != 0 ? uint(2) : byte()));
    }
    skip(std::size_t{runs} * 4 + ext);
    return utf16_lossy(units);
  }

 private:
  void advance() {
    current_ = record_.continues[next_++];
    pos_ = 0;
  }
  std::uint8_t byte() {
    while (pos_ >= current_.size()) {
      if (next_ >= record_.continues.size()) {
        ok_ = false;
        return 0;
      }
      advance();
    }
    return static_cast<std::uint8_t>(current_[pos_++]);
  }

  const Record& record_;
  std::string_view current_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  bool ok_ = true;
};

double read_double(std::string_view data, std::size_t at) {
  std::uint64_t bits = le(data, at, 4) | std::uint64_t{le(data, at + 4, 4)} << 32;
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

struct SheetInfo {
  std::string name;
  std::uint32_t offset;
};

class XlsWorkbook final : public Workbook {
 public:
  XlsWorkbook(std::string stream, std::vector<SheetInfo> sheets, std::vector<CellText> strings,
              std::vector<bool> date_styles, bool date1904, std::size_t cell_chars)
      : stream_(std::move(stream)),
        sheets_(std::move(sheets)),
        strings_(std::move(strings)),
        date_styles_(std::move(date_styles)),
        date1904_(date1904),
        cell_chars_(cell_chars) {}

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.name);
    return names;
  }

  base::Result<SheetCells> sheet_cells(std::string_view name, CellWindow keep) override {
    const auto it = std::ranges::find_if(sheets_, [&](const SheetInfo& s) { return s.name == name; });
    if (it == sheets_.end()) return base::fail(xls_error("工作表不存在: " + std::string(name)));
    if (it->offset + 4 > stream_.size() || le(stream_, it->offset, 2) != kBof) {
      return base::fail(xls_error("工作表位置无效: " + std::string(name)));
    }
    SheetCells out(keep);
    bool first = true;
    int nested = 0;  // depth inside an embedded chart's own BOF … EOF
    bool pending_string = false;
    Cell pending{};
    for_each_record(stream_, it->offset, [&](const Record& r) {
      if (first) {
        first = false;
        return true;  // the sheet's BOF
      }
      if (r.type == kBof) {
        ++nested;
        return true;
      }
      if (r.type == kEof) {
        if (nested == 0) return false;
        --nested;
        return true;
      }
      if (nested > 0) return true;
      const std::string_view d = r.data;
      if (pending_string && r.type == kString) {
        RecordReader reader(r);
        out.add(pending.row, pending.col, capped_cell_text(reader.unicode_string(2, false), cell_chars_));
        pending_string = false;
        return true;
      }
      // ARRAY, SHRFMLA and TABLE records may stand between a formula and its STRING record.
      if (r.type != 0x0221 && r.type != 0x04BC && r.type != 0x0236) pending_string = false;
      switch (r.type) {
        case kNumber:
          if (d.size() >= 14) add(out, d, number(read_double(d, 6), le(d, 4, 2)));
          break;
        case kRk:
          if (d.size() >= 10) add(out, d, number(rk_number(le(d, 6, 4)), le(d, 4, 2)));
          break;
        case kMulRk:
          if (d.size() >= 6) {
            const std::uint32_t row = le(d, 0, 2);
            const std::uint32_t col = le(d, 2, 2);
            const std::size_t count = (d.size() - 6) / 6;
            for (std::size_t i = 0; i < count; ++i) {
              out.add(row, static_cast<std::uint32_t>(col + i),
                      number(rk_number(le(d, 4 + i * 6 + 2, 4)), le(d, 4 + i * 6, 2)));
            }
          }
          break;
        case kLabelSst:
          if (d.size() >= 10 && le(d, 6, 4) < strings_.size()) add(out, d, strings_[le(d, 6, 4)]);
          break;
        case kLabel:
          if (d.size() >= 9) {
            Record rest{r.type, d.substr(6), r.continues};
            RecordReader reader(rest);
            std::string text = reader.unicode_string(2, false);
            if (reader.ok()) add(out, d, capped_cell_text(text, cell_chars_));
          }
          break;
        case kBoolErr:
          if (d.size() >= 8) {
            if (d[7] != 0) {
              add(out, d, biff_error(static_cast<unsigned char>(d[6])));
            } else {
              add(out, d, d[6] != 0);
            }
          }
          break;
        case kFormula:
          if (d.size() >= 20) {
            if (static_cast<unsigned char>(d[12]) == 0xFF && static_cast<unsigned char>(d[13]) == 0xFF) {
              switch (static_cast<unsigned char>(d[6])) {
                case 0:  // the text follows in a STRING record
                  pending = {le(d, 0, 2), le(d, 2, 2), CellValue()};
                  pending_string = true;
                  break;
                case 1:
                  add(out, d, d[8] != 0);
                  break;
                case 2:
                  add(out, d, biff_error(static_cast<unsigned char>(d[8])));
                  break;
                default:
                  break;  // an empty text: no value
              }
            } else {
              add(out, d, number(read_double(d, 6), le(d, 4, 2)));
            }
          }
          break;
        default:
          break;
      }
      return true;
    });
    return out;
  }

 private:
  static void add(SheetCells& out, std::string_view d, CellValue value) {
    out.add(le(d, 0, 2), le(d, 2, 2), std::move(value));
  }
  CellValue number(double v, std::uint32_t xf) const {
    if (xf < date_styles_.size() && date_styles_[xf]) return DateSerial{v + (date1904_ ? kDays1904 : 0)};
    return v;
  }

  std::string stream_;
  std::vector<SheetInfo> sheets_;
  std::vector<CellText> strings_;  // each cell of a shared string shares its one copy
  std::vector<bool> date_styles_;
  bool date1904_;
  std::size_t cell_chars_;
};

}  // namespace agent::office::xls_workbook_detail

namespace agent::office {

base::Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::filesystem::path& path,
                                                          std::size_t cell_chars) {
  namespace detail = xls_workbook_detail;
  auto opened = base::open_regular_file(path);
  if (!opened && opened.error() == EINVAL) return base::fail(detail::xls_error("不是普通文件"));
  if (!opened) return base::fail(detail::xls_error(base::os_error_text(opened.error()), base::ErrorKind::Io));
  if (opened->size > kSpreadsheetSizeLimit) return base::fail(detail::xls_error("文件过大"));
  auto read = base::read_file_range(opened->fd.get(), 0, static_cast<std::size_t>(opened->size));
  if (!read) return base::fail(detail::xls_error(base::os_error_text(read.error()), base::ErrorKind::Io));
  const std::string file = std::move(*read);
  auto stream = detail::cfb_stream(file, u"Workbook", u"Book");
  if (!stream) return base::fail(std::move(stream.error()));
  if (stream->size() < 8 || detail::le(*stream, 0, 2) != detail::kBof ||
      detail::le(*stream, 4, 2) != 0x0600) {
    return base::fail(detail::xls_error("不是 BIFF8 工作簿"));
  }

  std::vector<detail::SheetInfo> sheets;
  std::vector<CellText> strings;
  std::map<std::uint32_t, std::string> formats;
  std::vector<std::uint32_t> xf_formats;
  bool date1904 = false;
  bool encrypted = false;
  bool first = true;
  detail::for_each_record(*stream, 0, [&](const detail::Record& r) {
    if (first) {
      first = false;
      return true;
    }
    const std::string_view d = r.data;
    switch (r.type) {
      case detail::kEof:
        return false;
      case detail::kFilePass:
        encrypted = true;
        return false;
      case detail::kDateMode:
        date1904 = d.size() >= 2 && detail::le(d, 0, 2) == 1;
        break;
      case detail::kBoundSheet:
        if (d.size() >= 8) {
          detail::Record rest{r.type, d.substr(6), {}};
          detail::RecordReader reader(rest);
          std::string name = reader.unicode_string(1, false);
          if (reader.ok()) sheets.push_back({std::move(name), detail::le(d, 0, 4)});
        }
        break;
      case detail::kFormat:
        if (d.size() >= 5) {
          detail::Record rest{r.type, d.substr(2), r.continues};
          detail::RecordReader reader(rest);
          formats[detail::le(d, 0, 2)] = reader.unicode_string(2, false);
        }
        break;
      case detail::kXf:
        if (d.size() >= 4) xf_formats.push_back(detail::le(d, 2, 2));
        break;
      case detail::kSst:
        if (d.size() >= 8) {
          detail::RecordReader reader(r);
          reader.skip(4);
          const std::uint32_t unique = reader.uint(4);
          for (std::uint32_t i = 0; i < unique && reader.ok(); ++i) {
            std::string text = reader.unicode_string(2, true);
            if (reader.ok()) strings.push_back(capped_cell_text(text, cell_chars));
          }
        }
        break;
      default:
        break;
    }
    return true;
  });
  if (encrypted) return base::fail(detail::xls_error("工作簿已加密"));
  std::vector<bool> date_styles;
  for (const std::uint32_t id : xf_formats) {
    const auto it = formats.find(id);
    date_styles.push_back(
        is_date_format(id, it != formats.end() ? std::string_view(it->second) : std::string_view()));
  }
  return std::unique_ptr<Workbook>(
      std::make_unique<detail::XlsWorkbook>(std::move(*stream), std::move(sheets), std::move(strings),
                                            std::move(date_styles), date1904, cell_chars));
}

}  // namespace agent::office
