#include "app/media/blob_transfer.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/local_store/blob_cache.hpp"
#include "app/local_store/store_keys.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"
#include "crypto/blake3.hpp"

namespace app::media {

namespace asio = boost::asio;

namespace blob_transfer_detail {

namespace ls = app::local_store;
using Path = std::filesystem::path;

// The 32 bytes a reference names: a leading "b3:" removed, then trimmed; the entity-id errors else.
base::Result<crypto::PublicKey> reference_hash(std::string_view reference) {
  if (reference.starts_with("b3:")) reference.remove_prefix(3);
  return state::parse_entity_id(ls::trim_unicode_space(reference));
}

// The node a home-node text names, or empty bytes: a text that names none is no error.
std::string holding_node(std::string_view home_node) {
  auto key = state::parse_entity_id(home_node);
  if (!key) return {};
  return std::string(base::as_text(*key));
}

bool hashes_to(base::ByteView data, base::ByteView hash) {
  const auto digest = crypto::blake3_hash(data);
  return std::ranges::equal(digest, hash);
}

std::optional<Path> data_dir_of(const MediaContext& context) {
  auto dir = context.data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

// A fetched blob that hashes to its reference, cached; failures to cache are not reported.
void cache_blob(const MediaContext& context, const std::string& hash_hex, const std::string& mime,
                base::ByteView data) {
  if (auto dir = data_dir_of(context)) ls::store_blob_cache(*dir, hash_hex, mime, data);
}

// Appends `part` unless the whole would pass kMaxAssembledBytes.
bool append_part(base::Bytes& out, base::Bytes part) {
  if (part.size() > kMaxAssembledBytes - out.size()) return false;
  if (out.empty()) {
    out = std::move(part);
  } else {
    out.insert(out.end(), part.begin(), part.end());
  }
  return true;
}

// Blocking cache work on the workers; `context` and the arguments outlive the wait.
asio::awaitable<std::optional<std::string>> cached_uri(const MediaContext& context,
                                                       const std::string& reference) {
  return base::run_blocking(context.blocking, [&context, &reference]() -> std::optional<std::string> {
    auto dir = data_dir_of(context);
    if (!dir) return std::nullopt;
    return ls::blob_cache_path(*dir, reference);
  });
}

// Where a run of cached parts stopped: at `next` (the end, or the first part not in the cache), or
// at a part that would make the whole too large.
struct CachedRun {
  std::size_t next = 0;
  bool too_large = false;
};

// Appends the cached parts from `from` on to `out`, in one go on a worker.
asio::awaitable<CachedRun> append_cached_parts(const MediaContext& context,
                                               const std::vector<std::string>& references, std::size_t from,
                                               base::Bytes& out) {
  return base::run_blocking(context.blocking, [&context, &references, from, &out] {
    CachedRun run{from, false};
    auto dir = data_dir_of(context);
    if (!dir) return run;
    for (; run.next < references.size(); ++run.next) {
      auto part = ls::cached_blob_bytes(*dir, references[run.next]);
      if (!part) break;
      if (!append_part(out, std::move(*part))) {
        run.too_large = true;
        break;
      }
    }
    return run;
  });
}

asio::awaitable<void> cache_on_workers(const MediaContext& context, const std::string& hash_hex,
                                       const std::string& mime, base::ByteView data) {
  return base::run_blocking(
      context.blocking, [&context, &hash_hex, &mime, data] { cache_blob(context, hash_hex, mime, data); });
}

// One part from the node, checked against its hash and cached.
asio::awaitable<base::Result<base::Bytes>> fetch_part(const MediaContext& context, const BlobNode& node,
                                                      const crypto::PublicKey& hash, std::string holder) {
  mesh::BlobRef ref;
  ref.set_hash(std::string(base::as_text(hash)));
  ref.set_home_node(std::move(holder));
  auto blob = co_await node.get(std::move(ref));
  if (!blob) co_return std::unexpected(mesh_client::call_error_text(blob.error()));
  const base::ByteView data = base::as_bytes(blob->data());
  if (!hashes_to(data, hash)) co_return base::fail(kHashMismatchText, base::ErrorKind::Parse);
  const std::string hash_hex = base::hex_encode(hash);
  co_await cache_on_workers(context, hash_hex, blob->mime(), data);
  co_return base::Bytes(data.begin(), data.end());
}

}  // namespace blob_transfer_detail

asio::awaitable<base::Result<UploadedBlob>> upload_blob(const MediaContext& context, std::string data_b64,
                                                        std::string mime) {
  namespace d = blob_transfer_detail;
  auto bytes = base::base64_decode(d::ls::trim_unicode_space(data_b64));
  if (!bytes) co_return base::fail(kBadBase64Prefix + bytes.error().message, base::ErrorKind::InvalidInput);
  data_b64.clear();
  data_b64.shrink_to_fit();

  auto node = co_await context.node();
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto ref = co_await (*node)->put(*bytes, mime);
  if (!ref) co_return std::unexpected(mesh_client::call_error_text(ref.error()));
  if (!d::hashes_to(*bytes, base::as_bytes(ref->hash())))
    co_return base::fail(kHashMismatchText, base::ErrorKind::Parse);

  UploadedBlob uploaded{base::hex_encode(base::as_bytes(ref->hash())),
                        base::hex_encode(base::as_bytes(ref->home_node()))};
  co_await d::cache_on_workers(context, uploaded.hash, mime, *bytes);
  co_return uploaded;
}

asio::awaitable<base::Result<std::string>> download_blob(const MediaContext& context, std::string reference,
                                                         std::string home_node) {
  namespace d = blob_transfer_detail;
  auto cached = co_await d::cached_uri(context, reference);
  if (cached) co_return std::move(*cached);

  auto hash = d::reference_hash(reference);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  auto node = co_await context.node();
  if (!node) co_return std::unexpected(std::move(node.error()));
  auto data = co_await d::fetch_part(context, **node, *hash, d::holding_node(home_node));
  if (!data) co_return std::unexpected(std::move(data.error()));

  // What the page is given is what the cache now serves.
  const std::string hash_hex = base::hex_encode(*hash);
  auto stored = co_await d::cached_uri(context, hash_hex);
  if (!stored) co_return base::fail(kCacheWriteFailedText, base::ErrorKind::Io);
  co_return std::move(*stored);
}

asio::awaitable<base::Result<base::Bytes>> fetch_blob_parts(const MediaContext& context,
                                                            std::vector<std::string> references,
                                                            std::string home_node) {
  namespace d = blob_transfer_detail;
  if (references.empty()) co_return base::fail(kNothingToReadText, base::ErrorKind::InvalidInput);
  const std::string holder = d::holding_node(home_node);
  auto node = co_await context.node();
  if (!node) co_return std::unexpected(std::move(node.error()));

  base::Bytes out;
  std::size_t next = 0;
  while (true) {
    const d::CachedRun run = co_await d::append_cached_parts(context, references, next, out);
    if (run.too_large) co_return base::fail(kTooLargeText, base::ErrorKind::InvalidInput);
    if (run.next == references.size()) break;
    // Not in the cache: from the node, which caches it on the way.
    auto hash = d::reference_hash(references[run.next]);
    if (!hash) co_return std::unexpected(std::move(hash.error()));
    auto fetched = co_await d::fetch_part(context, **node, *hash, holder);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (!d::append_part(out, std::move(*fetched)))
      co_return base::fail(kTooLargeText, base::ErrorKind::InvalidInput);
    next = run.next + 1;
  }
  co_return out;
}

}  // namespace app::media
