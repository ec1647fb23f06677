// XLSB workbooks: BIFF12 records (a variable-length type and size before each payload) in the
// parts of an Office Open XML package.
#include <algorithm>
#include <cstring>
#include <map>

#include "agent/office/biff_values.hpp"
#include "agent/office/office_text.hpp"
#include "agent/office/ooxml_package.hpp"
#include "agent/office/spreadsheet.hpp"
#include "agent/office/zip_package.hpp"

namespace agent::office::xlsb_workbook_detail {

constexpr std::string_view kPrefix = "XLSB 格式错误：";
constexpr double kDays1904 = 1462;

enum Record : std::uint32_t {
  kRowHdr = 0x0000,
  kCellRk = 0x0002,
  kCellError = 0x0003,
  kCellBool = 0x0004,
  kCellReal = 0x0005,
  kCellSt = 0x0006,
  kCellIsst = 0x0007,
  kFmlaString = 0x0008,
  kFmlaNum = 0x0009,
  kFmlaBool = 0x000A,
  kFmlaError = 0x000B,
  kSstItem = 0x0013,
  kFmt = 0x002C,
  kXf = 0x002F,
  kWbProp = 0x0099,
  kBundleSh = 0x009C,
  kBeginCellXfs = 0x0269,
  kEndCellXfs = 0x026A,
};

base::Error prefixed(const base::Error& e) { return base::Error(e.kind, std::string(kPrefix) + e.text()); }
base::Error damaged(std::string_view part) {
  return base::Error(base::ErrorKind::Parse, std::string(kPrefix) + std::string(part) + " 记录损坏");
}

// Reads little-endian values from a record payload; every read is bounds-checked.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  std::size_t left() const { return data_.size() - pos_; }

  std::uint64_t uint(std::size_t bytes) {
    if (!ok_ || left() < bytes) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += bytes;
    return v;
  }
  double real() {
    const std::uint64_t bits = uint(8);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // XLWideString: a 32-bit count of UTF-16 units, then the units. 0xFFFFFFFF is a null string.
  std::string wide_string() {
    const std::uint64_t count = uint(4);
    if (count == 0xFFFFFFFF) return {};
    if (!ok_ || count > left() / 2) {
      ok_ = false;
      return {};
    }
    std::u16string units;
    units.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) units.push_back(static_cast<char16_t>(uint(2)));
    return utf16_lossy(units);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Calls fn(type, payload) for each record; false when the stream is cut or malformed.
template <class Fn>
bool for_each_record(std::string_view data, Fn&& fn) {
  std::size_t pos = 0;
  auto varint = [&](int max_bytes, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos >= data.size()) return false;
      const auto b = static_cast<unsigned char>(data[pos++]);
      out |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return true;
  };
  while (pos < data.size()) {
    std::uint32_t type = 0, size = 0;
    if (!varint(2, type) || !varint(4, size) || size > data.size() - pos) return false;
    if (!fn(type, data.substr(pos, size))) return true;
    pos += size;
  }
  return true;
}

class XlsbWorkbook final : public Workbook {
 public:
  XlsbWorkbook(ZipPackage package, std::vector<std::pair<std::string, std::string>> sheets,
               std::vector<CellText> strings, std::vector<bool> date_styles, bool date1904,
               std::size_t cell_chars)
      : package_(std::move(package)),
        sheets_(std::move(sheets)),
        strings_(std::move(strings)),
        date_styles_(std::move(date_styles)),
        date1904_(date1904),
        cell_chars_(cell_chars) {}

  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> names;
    for (const auto& s : sheets_) names.push_back(s.first);
    return names;
  }

  base::Result<SheetCells> sheet_cells(std::string_view name, CellWindow keep) override {
    const auto it = std::ranges::find_if(sheets_, [&](const auto& s) { return s.first == name; });
    if (it == sheets_.end()) return base::fail(std::string(kPrefix) + "工作表不存在: " + std::string(name));
    auto data = package_.read(it->second);
    if (!data) return base::fail(prefixed(data.error()));
    SheetCells out(keep);
    std::uint32_t row = 0;
    const bool whole = for_each_record(*data, [&](std::uint32_t type, std::string_view payload) {
      Cursor c(payload);
      if (type == kRowHdr) {
        row = static_cast<std::uint32_t>(c.uint(4));
        return true;
      }
      if (type < kCellRk || type > kFmlaError) return true;
      const auto col = static_cast<std::uint32_t>(c.uint(4));
      const auto style = static_cast<std::uint32_t>(c.uint(4) & 0xFFFFFF);
      CellValue value;
      switch (type) {
        case kCellRk:
          value = number(rk_number(static_cast<std::uint32_t>(c.uint(4))), style);
          break;
        case kCellError:
        case kFmlaError:
          value = biff_error(c.uint(1));
          break;
        case kCellBool:
        case kFmlaBool:
          value = c.uint(1) != 0;
          break;
        case kCellReal:
        case kFmlaNum:
          value = number(c.real(), style);
          break;
        case kCellSt:
        case kFmlaString:
          value = capped_cell_text(c.wide_string(), cell_chars_);
          break;
        case kCellIsst: {
          const std::uint64_t index = c.uint(4);
          if (index < strings_.size()) value = strings_[index];
          break;
        }
        default:
          break;
      }
      if (c.ok() && !std::holds_alternative<std::monostate>(value)) out.add(row, col, std::move(value));
      return true;
    });
    if (!whole) return base::fail(damaged(it->second));
    return out;
  }

 private:
  CellValue number(double v, std::uint32_t style) const {
    if (style < date_styles_.size() && date_styles_[style])
      return DateSerial{v + (date1904_ ? kDays1904 : 0)};
    return v;
  }

  ZipPackage package_;
  std::vector<std::pair<std::string, std::string>> sheets_;
  std::vector<CellText> strings_;  // each cell of a shared string shares its one copy
  std::vector<bool> date_styles_;
  bool date1904_;
  std::size_t cell_chars_;
};

}  // namespace agent::office::xlsb_workbook_detail

namespace agent::office {

base::Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::filesystem::path& path,
                                                           std::size_t cell_chars) {
  namespace detail = xlsb_workbook_detail;
  auto package = ZipPackage::open(path);
  if (!package) return base::fail(detail::prefixed(package.error()));
  const std::string workbook_part = office_document_part(*package, "xl/workbook.bin");
  auto workbook = package->read(workbook_part);
  if (!workbook) return base::fail(detail::prefixed(workbook.error()));
  const std::string dir = part_dir(workbook_part);
  auto rels = read_relationships(*package, dir + "_rels/" + workbook_part.substr(dir.size()) + ".rels", dir);
  if (!rels) return base::fail(detail::prefixed(rels.error()));

  std::vector<std::pair<std::string, std::string>> sheets;
  bool date1904 = false;
  bool ok = detail::for_each_record(*workbook, [&](std::uint32_t type, std::string_view payload) {
    detail::Cursor c(payload);
    if (type == detail::kWbProp) {
      date1904 = (c.uint(4) & 0x01) != 0;
    } else if (type == detail::kBundleSh) {
      c.uint(4);  // hidden state
      c.uint(4);  // tab id
      const std::string rel_id = c.wide_string();
      std::string name = c.wide_string();
      if (!c.ok()) return true;
      const auto target = rels->find(rel_id);
      sheets.emplace_back(std::move(name), target != rels->end() ? target->second : std::string());
    }
    return true;
  });
  if (!ok) return base::fail(detail::damaged(workbook_part));

  std::vector<CellText> strings;
  std::vector<bool> date_styles;
  for (const auto& [id, target] : *rels) {
    if (target.ends_with("sharedStrings.bin")) {
      auto data = package->read(target);
      if (!data) return base::fail(detail::prefixed(data.error()));
      detail::for_each_record(*data, [&](std::uint32_t type, std::string_view payload) {
        if (type != detail::kSstItem) return true;
        detail::Cursor c(payload);
        c.uint(1);  // rich-text flags
        strings.push_back(capped_cell_text(c.wide_string(), cell_chars));
        return true;
      });
    } else if (target.ends_with("styles.bin")) {
      auto data = package->read(target);
      if (!data) return base::fail(detail::prefixed(data.error()));
      std::map<std::uint32_t, std::string> formats;
      std::vector<std::uint32_t> xf_formats;
      bool in_cell_xfs = false;
      detail::for_each_record(*data, [&](std::uint32_t type, std::string_view payload) {
        detail::Cursor c(payload);
        if (type == detail::kFmt) {
          const auto id = static_cast<std::uint32_t>(c.uint(2));
          formats[id] = c.wide_string();
        } else if (type == detail::kBeginCellXfs) {
          in_cell_xfs = true;
        } else if (type == detail::kEndCellXfs) {
          in_cell_xfs = false;
        } else if (type == detail::kXf && in_cell_xfs) {
          c.uint(2);  // parent
          xf_formats.push_back(static_cast<std::uint32_t>(c.uint(2)));
        }
        return true;
      });
      for (const std::uint32_t id : xf_formats) {
        const auto it = formats.find(id);
        date_styles.push_back(
            is_date_format(id, it != formats.end() ? std::string_view(it->second) : std::string_view()));
      }
    }
  }
  return std::unique_ptr<Workbook>(
      std::make_unique<detail::XlsbWorkbook>(std::move(*package), std::move(sheets), std::move(strings),
                                             std::move(date_styles), date1904, cell_chars));
}

}  // namespace agent::office
