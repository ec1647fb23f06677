// The local blob cache: <data dir>/blobs/<hash>.uri, one data URI per blob
// ("data:<media type>;base64,<standard base64>"), so that a blob once fetched or uploaded is shown
// again without the network.
//
// The file name is the BLAKE3 hash in lower case, whatever the case of the reference, and a
// cached blob is served only when its bytes hash to the name: a damaged or foreign file counts as
// absent and only costs a fetch. Nothing here ever fails towards its caller.
//
// Blocking file I/O: run on the blocking workers, never on a runtime thread or the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace app::local_store {

inline constexpr const char* kBlobCacheDir = "blobs";
inline constexpr const char* kDefaultBlobMediaType = "application/octet-stream";

// The cached data URI of a reference ("b3:" and 64 hexadecimal digits, or the bare digits).
std::optional<std::string> blob_cache_path(const std::filesystem::path& data_dir, std::string_view reference);

// The cached blob's bytes.
std::optional<base::Bytes> cached_blob_bytes(const std::filesystem::path& data_dir,
                                             std::string_view reference);

// Caches `bytes` under `hash` (64 hexadecimal digits) with `media_type` (trimmed; the default when
// blank). Best effort: failures are logged and otherwise ignored.
void store_blob_cache(const std::filesystem::path& data_dir, std::string_view hash,
                      std::string_view media_type, base::ByteView bytes);

// For each reference in order, its cached data URI or nothing.
std::vector<std::optional<std::string>> blob_cached_lookup(const std::filesystem::path& data_dir,
                                                           const std::vector<std::string>& references);

// blob_cached: a JSON array with one text per reference, the data URI or "" when not cached.
base::Json blob_cached(const std::filesystem::path& data_dir, const std::vector<std::string>& references);

}  // namespace app::local_store
