#include "app/local_store/blob_cache.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/local_store/state_file.hpp"
#include "app/local_store/store_keys.hpp"
#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/blake3.hpp"

namespace app::local_store {

namespace blob_cache_detail {

inline constexpr base::Logger kLog{"quorvel_app_lib::blob_cache"};

struct CachedBlob {
  std::string uri;
  base::Bytes bytes;
};

// The lower-case hash named by a reference, or nothing.
std::optional<std::string> reference_hash(std::string_view reference) {
  if (reference.starts_with("b3:")) reference.remove_prefix(3);
  const std::string_view rest = trim_unicode_space(reference);
  if (!is_hex64(rest)) return std::nullopt;
  return ascii_lower(rest);
}

std::optional<CachedBlob> read_cached(const std::filesystem::path& data_dir, std::string_view reference) {
  auto hash = reference_hash(reference);
  if (!hash) return std::nullopt;
  const auto path = data_dir / kBlobCacheDir / (*hash + ".uri");
  auto text = read_state_file(path);
  if (!text || !*text) return std::nullopt;
  std::string& uri = **text;
  if (!uri.starts_with("data:")) return std::nullopt;
  const auto comma = uri.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto bytes = base::base64_decode(std::string_view(uri).substr(comma + 1));
  if (!bytes) return std::nullopt;
  if (base::hex_encode(crypto::blake3_hash(*bytes)) != *hash) {
    kLog.warn("cached blob does not match its hash; ignored", {{"file", path.string()}});
    return std::nullopt;
  }
  return CachedBlob{std::move(uri), std::move(*bytes)};
}

}  // namespace blob_cache_detail

std::optional<std::string> blob_cache_path(const std::filesystem::path& data_dir,
                                           std::string_view reference) {
  auto blob = blob_cache_detail::read_cached(data_dir, reference);
  // The text goes to the page as it stands: only well-formed UTF-8 (the bytes alone need not be).
  if (!blob || !base::is_valid_utf8(blob->uri)) return std::nullopt;
  return std::move(blob->uri);
}

std::optional<base::Bytes> cached_blob_bytes(const std::filesystem::path& data_dir,
                                             std::string_view reference) {
  auto blob = blob_cache_detail::read_cached(data_dir, reference);
  if (!blob) return std::nullopt;
  return std::move(blob->bytes);
}

void store_blob_cache(const std::filesystem::path& data_dir, std::string_view hash,
                      std::string_view media_type, base::ByteView bytes) {
  // The hash names a file: anything but 64 hexadecimal digits could step outside the cache.
  if (!is_hex64(hash)) {
    blob_cache_detail::kLog.warn("blob not cached: bad hash");
    return;
  }
  const auto dir = data_dir / kBlobCacheDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string_view type = trim_unicode_space(media_type);
  if (type.empty()) type = kDefaultBlobMediaType;
  std::string uri = "data:";
  uri += type;
  uri += ";base64,";
  uri += base::base64_encode(bytes);
  auto ok = base::write_atomic(dir / (ascii_lower(hash) + ".uri"), base::as_bytes(uri));
  if (!ok) blob_cache_detail::kLog.warn("blob not cached", {{"error", ok.error().message}});
}

std::vector<std::optional<std::string>> blob_cached_lookup(const std::filesystem::path& data_dir,
                                                           const std::vector<std::string>& references) {
  std::vector<std::optional<std::string>> out;
  out.reserve(references.size());
  for (const auto& reference : references) out.push_back(blob_cache_path(data_dir, reference));
  return out;
}

base::Json blob_cached(const std::filesystem::path& data_dir, const std::vector<std::string>& references) {
  base::Json answer = base::Json::array();
  for (auto& entry : blob_cached_lookup(data_dir, references))
    answer.push_back(entry ? std::move(*entry) : "");
  return answer;
}

}  // namespace app::local_store
