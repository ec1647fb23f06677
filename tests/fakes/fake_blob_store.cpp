/*
 * Keeps blobs under the BLAKE3 hash of their bytes and serves them to a fake node's "blob.put" and
 * "blob.get", from memory or from a folder. put() reserves space under the lock, writes the file
 * without it and then enters the blob in the index; get() looks in the index under the lock and
 * reads the file after letting go. Over a folder, load() rebuilds the index from file names and
 * heads alone, and the data is checked against its hash only when it is read.
 */
#include "fakes/fake_blob_store.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/stored_file.hpp"
#include "crypto/blake3.hpp"
#include "mesh/records.hpp"
#include "mesh/social_codec.hpp"

namespace fakes {

namespace fake_blob_store_detail {

// file_of() writes it and hash_of_name() requires it, so with another suffix load() would pass
// over the files an earlier store left.
constexpr const char* kBlobFileSuffix = ".blob";
// The head of a kept file read for the index: its mime line fits well within it.
constexpr std::size_t kHeadBytes = 1024;

// Gives the raw digest bytes, not hex: this is the form used as the map key and in the messages.
std::string hash_of(const std::string& data) {
  const auto digest = crypto::blake3_hash(base::as_bytes(data));
  return std::string(base::as_text(digest));
}

// The caller must pass the serialised bytes of the very message `type_url` names, as the two are
// set side by side without a check.
FakeReply ok_with(std::string type_url, std::string value) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url(std::move(type_url));
  result.mutable_result()->set_value(std::move(value));
  return FakeReply::with_result(std::move(result));
}

// The mime type as one line of a kept file: up to its first line break, within the head.
std::string mime_line(const std::string& mime) {
  // Without a line break the search gives npos and the minimum is 1023. That leaves room for the
  // line feed within the 1024 bytes load() reads; a longer line would show no line feed there and
  // the blob would be skipped on a restart.
  std::string line = mime.substr(0, std::min(mime.find_first_of("\r\n"), kHeadBytes - 1));
  return line;
}

// Hex keeps bytes such as '/' or NUL out of the name; a 32-byte hash gives 64 digits plus the
// suffix.
std::filesystem::path file_of(const std::filesystem::path& dir, const std::string& hash) {
  return dir / (base::hex_encode(base::as_bytes(hash)) + kBlobFileSuffix);
}

// The 32-byte hash a kept file's name gives, or nothing for any other name.
std::optional<std::string> hash_of_name(const std::string& name) {
  if (!name.ends_with(kBlobFileSuffix)) return std::nullopt;
  auto bytes = base::hex_decode(
      std::string_view(name).substr(0, name.size() - std::string_view(kBlobFileSuffix).size()));
  // Drops names that are valid hex but no hash, such as "ab.blob", which decodes to a single byte.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return std::string(base::as_text(*bytes));
}

// A kept file's bytes, up to `limit`, and its size: nothing for a name that holds no regular file
// of the folder itself (a link is not followed, a FIFO not waited on).
std::optional<base::StoredHead> read_kept_file(const std::filesystem::path& file, std::size_t limit) {
  auto opened = base::open_regular_file(file, base::FollowLinks::No);
  if (!opened) return std::nullopt;
  auto bytes = base::read_file_range(opened->fd.get(), 0, limit);
  if (!bytes) return std::nullopt;
  // The size was taken at the opening; if the file has grown by the time it is read, the bytes
  // read count instead.
  const std::uint64_t size = std::max<std::uint64_t>(opened->size, bytes->size());
  return base::StoredHead{std::move(*bytes), size};
}

// Stops at the first step that fails and hands its error up, so commit() is reached only when the
// mime line and all the data were written.
base::Status write_kept(const std::filesystem::path& dir, const std::string& hash, const std::string& mime,
                        const std::string& data) {
  auto writer = base::AtomicFileWriter::create(dir, file_of(dir, hash).filename().string(),
                                               std::filesystem::perms(0600));
  if (!writer) return std::unexpected(std::move(writer.error()));
  const std::string head = mime + "\n";
  if (auto wrote = writer->write(base::as_bytes(head)); !wrote) return wrote;
  if (auto wrote = writer->write(base::as_bytes(data)); !wrote) return wrote;
  return writer->commit(file_of(dir, hash).filename().string());
}

}  // namespace fake_blob_store_detail

std::shared_ptr<FakeBlobStore> FakeBlobStore::install(FakeHomeNode& node) {
  return install(node, {}, kBlobStoreBytes);
}

std::shared_ptr<FakeBlobStore> FakeBlobStore::install(FakeHomeNode& node, std::filesystem::path dir,
                                                      std::uint64_t bound) {
  auto store = std::make_shared<FakeBlobStore>(node.node_id(), std::move(dir), bound);
  // Weak, so the node's handlers do not keep the store alive: whoever called install() must hold
  // the result, and once it is dropped both commands are refused.
  std::weak_ptr<FakeBlobStore> weak = store;
  node.on("blob.put", [weak](const mesh::Gram&, const mesh::Command& command) {
    auto self = weak.lock();
    return self ? self->put(command) : FakeReply::refuse("node is shutting down");
  });
  node.on("blob.get", [weak](const mesh::Gram&, const mesh::Command& command) {
    auto self = weak.lock();
    return self ? self->get(command) : FakeReply::refuse("node is shutting down");
  });
  return store;
}

FakeBlobStore::FakeBlobStore(p2p::NodeId node_id, std::filesystem::path dir, std::uint64_t bound)
    : node_id_(node_id), dir_(std::move(dir)), bound_(bound) {
  if (dir_.empty()) return;
  std::error_code ec;
  // A folder that already exists is no error, so a restarted store goes on to load().
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw std::runtime_error("cannot make the blob folder " + dir_.string() + ": " + ec.message());
  (void)base::remove_stale_temporaries(dir_, 0);
  load();
}

// Reads only the head of each file, which keeps a start over many blobs cheap. A file with damaged
// data is therefore still listed and counted until get() tries to read it. Entries that do not fit
// are skipped silently.
void FakeBlobStore::load() {
  namespace d = fake_blob_store_detail;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const auto hash = d::hash_of_name(entry.path().filename().string());
    if (!hash) continue;
    const auto head = d::read_kept_file(entry.path(), d::kHeadBytes);
    if (!head) continue;
    const auto line_end = head->bytes.find('\n');
    if (line_end == std::string::npos) continue;
    // The data is what follows the line feed: a file of 110 bytes that starts with "image/png" (9
    // bytes) holds 110 - 10 = 100. The empty data member later sends get() to the file.
    Blob blob{head->bytes.substr(0, line_end), head->size - (line_end + 1), std::nullopt};
    std::lock_guard lock(store_lock);
    // The bound is not applied to what is found, so used_ can end up above it; put() allows for
    // that.
    used_ += blob.size;
    blobs_[*hash] = std::move(blob);
  }
}

std::optional<std::string> FakeBlobStore::read_kept(const std::string& hash) const {
  namespace d = fake_blob_store_detail;
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  // One byte more than the limit is asked for, so a file that is too long shows itself and is not
  // taken as cut off. The limit covers the mime line too.
  const auto text = d::read_kept_file(d::file_of(dir_, hash), kLimit + 1);
  if (!text || text->bytes.size() > kLimit) return std::nullopt;
  const auto line_end = text->bytes.find('\n');
  if (line_end == std::string::npos) return std::nullopt;
  std::string data = text->bytes.substr(line_end + 1);
  // A file damaged since it was written is no blob.
  if (d::hash_of(data) != hash) return std::nullopt;
  return data;
}

void FakeBlobStore::name_no_holder(bool on) {
  std::lock_guard lock(store_lock);
  no_holder_ = on;
}

void FakeBlobStore::answer_other_bytes(bool on) {
  std::lock_guard lock(store_lock);
  other_bytes_ = on;
}

std::size_t FakeBlobStore::size() const {
  std::lock_guard lock(store_lock);
  return blobs_.size();
}

std::uint64_t FakeBlobStore::bytes() const {
  std::lock_guard lock(store_lock);
  return used_;
}

// The file is written between two spells under the lock, so other commands need not wait for the
// disk. Data already held is not written again and keeps its first mime type.
FakeReply FakeBlobStore::put(const mesh::Command& command) {
  namespace d = fake_blob_store_detail;
  mesh::BlobPut put;
  if (!put.ParseFromString(command.params().value())) return FakeReply::refuse("bad BlobPut");
  const std::string hash = d::hash_of(put.data());
  const std::string mime = d::mime_line(put.mime());
  const std::uint64_t size = put.data().size();
  mesh::BlobRef ref;
  bool held = false;
  {
    std::lock_guard lock(store_lock);
    // Only the answer changes with other_bytes_: the blob is still kept under its true hash.
    ref.set_hash(other_bytes_ ? d::hash_of(put.data() + "!") : hash);
    if (!no_holder_) ref.set_home_node(std::string(base::as_text(node_id_)));
    held = blobs_.contains(hash);
    if (!held) {
      // The minimum stops the subtraction from wrapping when used_ is above the bound. With a
      // bound of 100 and 90 used, 10 bytes fit and 11 are refused; with 120 used the room is 0.
      if (size > bound_ - std::min(used_, bound_)) return FakeReply::refuse(kBlobStoreFullText);
      used_ += size;  // taken now, so that uploads at the same time cannot pass the bound together
    }
  }
  if (!held) {
    Blob blob{mime, size, std::nullopt};
    if (dir_.empty()) {
      blob.data = put.data();
    } else if (auto kept = d::write_kept(dir_, hash, mime, put.data()); !kept) {
      std::lock_guard lock(store_lock);
      // Gives back the space reserved above, since the blob was not kept.
      used_ -= size;
      return FakeReply::refuse("blob not kept: " + kept.error().message);
    }
    std::lock_guard lock(store_lock);
    // emplace leaves an existing entry alone and reports it. Both uploads had reserved space, so
    // the later one returns its share and the blob counts once.
    if (!blobs_.emplace(hash, std::move(blob)).second) used_ -= size;  // put at the same time
  }
  return d::ok_with("quorvel.v1.BlobRef", ref.SerializeAsString());
}

FakeReply FakeBlobStore::get(const mesh::Command& command) {
  namespace d = fake_blob_store_detail;
  mesh::BlobRef ref;
  if (!ref.ParseFromString(command.params().value())) return FakeReply::refuse("bad BlobRef");
  mesh::BlobData answer;
  std::optional<std::string> data;
  bool other_bytes = false;
  {
    std::lock_guard lock(store_lock);
    const auto found = blobs_.find(ref.hash());
    if (found == blobs_.end()) return FakeReply::refuse(kBlobNotFoundText);
    answer.set_mime(found->second.mime);
    data = found->second.data;
    other_bytes = other_bytes_;
  }
  // A file that is gone, too long or no longer matches its hash is answered like a blob that was
  // not put.
  if (!data) data = read_kept(ref.hash());
  if (!data) return FakeReply::refuse(kBlobNotFoundText);
  answer.set_hash(ref.hash());
  answer.set_data(other_bytes ? *data + "!" : std::move(*data));
  return d::ok_with("quorvel.v1.BlobData", answer.SerializeAsString());
}

}  // namespace fakes
