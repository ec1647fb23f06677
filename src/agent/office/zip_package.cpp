/*
 * Opens a ZIP archive through libzip and hands out its names, sizes and decompressed members,
 * turning failures into Chinese messages with an error kind. The file is opened first and its
 * descriptor passed to libzip; a handle then owns the archive for the life of the package. Members
 * are addressed by index, and a read by name first scans for that index. Reading counts the bytes
 * really decompressed, so the limit does not rest on the size the archive declares.
 */
#include "agent/office/zip_package.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>

#include "agent/office/office_text.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::office::zip_package_detail {

// The reader's cause in Chinese for the errors a package or document meets; others keep
// libzip's own words beside a Chinese head.
std::string zip_code_text(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return "不是 zip 格式的文件";
    case ZIP_ER_INCONS:
      return "zip 文件内部不一致，可能已损坏";
    case ZIP_ER_CRC:
      return "zip 文件的校验和不符，文件已损坏";
    case ZIP_ER_EOF:
      return "zip 文件不完整（提前结束）";
    case ZIP_ER_READ:
      return "读取 zip 文件失败";
    case ZIP_ER_NOPASSWD:
      return "zip 文件已加密，需要密码";
    case ZIP_ER_WRONGPASSWD:
      return "zip 文件的密码不正确";
    case ZIP_ER_COMPNOTSUPP:
      return "zip 文件使用了不支持的压缩方式";
    case ZIP_ER_ENCRNOTSUPP:
      return "zip 文件使用了不支持的加密方式";
    case ZIP_ER_MEMORY:
      return "内存不足，无法读取 zip 文件";
    default:
      break;
  }
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The message belongs to the error object, so it is copied into a string before zip_error_fini
  // releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return "zip 文件无法读取（" + text + "）";
}

// Turns sizes into whole megabytes for messages, rounding down: 67108864 / 1048576 = 64.
constexpr std::uint64_t kMiB = 1'048'576;

}  // namespace agent::office::zip_package_detail

namespace agent::office {

struct ZipPackage::Handle {
  zip_t* archive = nullptr;
  // zip_discard closes the archive without writing anything back, and with it the descriptor
  // libzip took over.
  ~Handle() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipPackage::ZipPackage(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here, where Handle is complete, because unique_ptr
// needs the full type to delete it. A moved-from package holds no handle, so it may only be
// assigned to or destroyed.
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

base::Result<ZipPackage> ZipPackage::open(const std::filesystem::path& path) {
  auto package = open_bare(path);
  if (!package) {
    // Kind Io marks a failure to open the file itself, while the other kind comes from libzip
    // rejecting its content, so the kind alone picks the prefix.
    const char* prefix = package.error().kind == base::ErrorKind::Io ? "打开失败: " : "非法 zip: ";
    return base::fail(prefix + package.error().message, package.error().kind);
  }
  return package;
}

base::Result<ZipPackage> ZipPackage::open_bare(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path);
  if (!file && file.error() == EINVAL) return base::fail("不是普通文件", base::ErrorKind::Io);
  if (!file) return base::fail(base::os_error_text(file.error()), base::ErrorKind::Io);
  int code = 0;
  zip_t* archive = zip_fdopen(file->fd.get(), ZIP_RDONLY, &code);
  if (archive == nullptr) return base::fail(zip_package_detail::zip_code_text(code), base::ErrorKind::Parse);
  (void)file->fd.release();  // zip_fdopen keeps the descriptor only on success
  auto handle = std::make_unique<Handle>();
  handle->archive = archive;
  return ZipPackage(std::move(handle));
}

std::uint64_t ZipPackage::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

base::Result<std::string> ZipPackage::open_entry(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool stated = zip_stat_index(handle_->archive, index, 0, &stat) == 0;
  // An encrypted entry is refused before libzip tries to open it. The valid bit is tested first
  // because a stat field means something only when its bit is set.
  if (stated && (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    return base::fail(zip_package_detail::zip_code_text(ZIP_ER_NOPASSWD), base::ErrorKind::InvalidInput);
  }
  zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
  if (file == nullptr) {
    zip_error_t* error = zip_get_error(handle_->archive);
    const int code = zip_error_code_zip(error);
    const auto kind = code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD ? base::ErrorKind::InvalidInput
                                                                            : base::ErrorKind::Io;
    return base::fail(zip_package_detail::zip_code_text(code), kind);
  }
  zip_fclose(file);
  const char* name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_STRICT);
  if (name == nullptr) return base::fail(zip_strerror(handle_->archive), base::ErrorKind::Io);
  return std::string(name);
}

std::vector<std::string> ZipPackage::member_names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
    // Skipped entries leave no gap, so a position in the result is not an entry index: if entry 1
    // of 0, 1, 2 cannot be opened, entry 2's name lands at position 1.
    if (file == nullptr) continue;
    zip_fclose(file);
    // As the format says: UTF-8 when the entry is flagged so, code page 437 otherwise.
    const char* name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_STRICT);
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> ZipPackage::entry_name(std::uint64_t index) const {
  const char* name = zip_get_name(handle_->archive, index, ZIP_FL_ENC_STRICT);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::uint64_t> ZipPackage::declared_size(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(handle_->archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
    return std::nullopt;
  return stat.size;
}

std::optional<std::uint64_t> ZipPackage::find(std::string_view name) const {
  const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Names are decoded with the same flag as in member_names, so a name from that list can be
    // passed back here. Entries whose name cannot be had are passed over.
    const char* entry = zip_get_name(handle_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
    if (entry != nullptr && name == entry) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

base::Result<std::string> ZipPackage::read(std::uint64_t index, std::string_view name,
                                           std::uint64_t budget) const {
  zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
  if (file == nullptr) return base::fail(fill_text("缺少 {}", name), base::ErrorKind::NotFound);
  // Closes the member on each return below, the refusals included.
  struct Closer {
    zip_file_t* f;
    ~Closer() { zip_fclose(f); }
  } closer{file};

  zip_stat_t stat;
  // Clears the valid bits, so if zip_stat_index fails, the later test before reserve sees no size.
  zip_stat_init(&stat);
  // First of two limits: a member declaring 209715200 bytes is refused here as 200MB. One that
  // declares no size, or too small a one, is caught by the count of bytes after the loop.
  if (zip_stat_index(handle_->archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
      stat.size > kZipMemberLimit) {
    return base::fail(
        fill_text("{} 解压后约 {}MB，超过 {}MB 上限（疑似 zip 炸弹，已拒读）", name,
                  stat.size / zip_package_detail::kMiB, kZipMemberLimit / zip_package_detail::kMiB),
        base::ErrorKind::InvalidInput);
  }

  const std::uint64_t cap = std::min(budget, kZipMemberLimit);
  std::string bytes;
  // The declared size is only a hint for the allocation; capping it keeps a false value from
  // reserving more than the read may use.
  if ((stat.valid & ZIP_STAT_SIZE) != 0) bytes.reserve(static_cast<std::size_t>(std::min(stat.size, cap)));
  char chunk[65536];
  while (bytes.size() <= cap) {
    // The extra byte tells a full member from an oversized one. With a cap of 10, a member of
    // exactly 10 bytes leaves room for 1, reads 0 and ends; a longer one reaches 11 and stops the
    // loop.
    const std::uint64_t room = cap + 1 - bytes.size();
    const zip_int64_t got = zip_fread(file, chunk, std::min<std::uint64_t>(sizeof chunk, room));
    if (got < 0) {
      return base::fail(fill_text("读取 {} 失败: {}", name, zip_file_strerror(file)), base::ErrorKind::Io);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  // Only the member limit is an error here. Stopping at a smaller budget returns the cut bytes as
  // a success: a budget of 1000 on a 5000-byte member yields 1001 bytes, so the caller must
  // compare the size with its budget.
  if (bytes.size() > kZipMemberLimit) {
    return base::fail(fill_text("{} 实际解压超过 {}MB 上限（疑似 zip 炸弹）", name,
                                kZipMemberLimit / zip_package_detail::kMiB),
                      base::ErrorKind::InvalidInput);
  }
  return bytes;
}

base::Result<std::string> ZipPackage::read(std::string_view name) const {
  const auto index = find(name);
  if (!index) return base::fail(fill_text("缺少 {}", name), base::ErrorKind::NotFound);
  return read(*index, name);
}

base::Result<std::string> ZipPackage::read_text(std::string_view name) const {
  auto bytes = read(name);
  // A failed read is passed on with its own message; only bytes that were read are checked.
  if (bytes && !base::is_valid_utf8(*bytes)) {
    return base::fail(fill_text("读取 {} 失败: 内容不是有效的 UTF-8 文本", name), base::ErrorKind::Parse);
  }
  return bytes;
}

base::Result<std::vector<std::string>> zip_member_names(const std::filesystem::path& path) {
  auto package = ZipPackage::open(path);
  if (!package) return base::fail(std::move(package.error()));
  return package->member_names();
}

// Each call opens the archive anew; to read several members, keep one ZipPackage open instead.
base::Result<std::string> zip_member_text(const std::filesystem::path& path, std::string_view name) {
  auto package = ZipPackage::open(path);
  if (!package) return base::fail(std::move(package.error()));
  return package->read_text(name);
}

}  // namespace agent::office
