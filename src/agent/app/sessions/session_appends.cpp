/*
 * Appends event batches and metadata to the files of sessions under one folder, and keeps in
 * memory what a failed write left over. Callers get the folder's shared instance, and work on a
 * session runs between acquire and release of its entry, under that entry's append lock. An append
 * first drains the held queue through write_held, then writes its own batch, and on failure either
 * fails or reserves room and queues it. The shared byte total and the held metadata sit under
 * held_lock_, which is taken after an append lock, never before one.
 */
#include "agent/app/sessions/session_appends.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <system_error>
#include <utility>

#include "agent/app/sessions/session_store.hpp"
#include "base/atomic_file.hpp"
#include "base/log_append.hpp"
#include "base/os_error.hpp"

namespace agent::app {

namespace session_appends_detail {

constexpr std::string_view kLogFileName = "log.jsonl";
constexpr std::string_view kMetaFileName = "meta.json";

// Every sessions folder this process appends to, by its path.
struct Folders {
  std::mutex lock;  // "session folders lock": guards by_path
  std::map<std::string, std::shared_ptr<SessionAppends>, std::less<>> by_path;
};

// The function-local static is built once, on first use, and lives until the process exits. Its
// shared pointers keep every instance alive that long, so the destructors that report lost records
// run at exit and not when a store closes.
Folders& folders() {
  static Folders all;
  return all;
}

// Two spellings of one folder, such as a relative path and a symbolic link to it, must give the
// same key, or each would get its own instance with separate locks and held events.
// weakly_canonical also accepts a path whose last parts do not exist yet; when it fails, the
// absolute path is tidied by its text alone.
std::string folder_key(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(dir, ec);
  if (ec) key = std::filesystem::absolute(dir, ec).lexically_normal();
  return key.string();
}

// A bound as the user reads it: whole MiB or KiB when it is one, else bytes.
// What all of a folder's sessions hold together at most, for a session's bound of `limit`.
std::size_t folder_bound(std::size_t limit) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  // Dividing before comparing keeps the product from wrapping round to a small bound. A limit of
  // 32 MiB gives 256 MiB; one too large to multiply gives the largest size_t.
  return limit > kMost / kHeldSessionsTogether ? kMost : limit * kHeldSessionsTogether;
}

// Only exact multiples take a unit, so the text is never rounded: 33554432 gives "32 MiB", 1572864
// (one and a half MiB) gives "1536 KiB", and 1500 stays in bytes.
std::string bound_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " 字节";
}

// The whole size of the file system that holds `dir`; 0 when it cannot be told.
std::uint64_t file_system_size(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
}

// A size as the user reads it, in MB with one decimal or in KB.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1000 * 1000) {
    // Adding half a tenth rounds to the nearest tenth: 1250000 becomes 1300000 / 100000 = 13,
    // shown as "1.3 MB". The KB branch below rounds up instead, so a single byte reads as "1 KB"
    // and not as zero.
    const std::uint64_t tenths = (bytes + 50'000) / 100'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
  }
  return std::to_string((bytes + 999) / 1000) + " KB";
}

// The note that stands in the log for an event given up because it is larger than the whole disk.
std::string given_up_line(std::uint64_t seq, std::size_t size, std::uint64_t disk) {
  SessionEvent note{
      seq, std::chrono::time_point_cast<base::SystemTime::duration>(std::chrono::system_clock::now()),
      EventKind{EventKind::Note{"此处的一条记录（" + size_text(size) + "）比存放会话记录的磁盘的全部容量（" +
                                size_text(disk) + "）还大，无法写入磁盘，已放弃保存；其后的记录照常保存"}}};
  return write_session_event(note) + '\n';
}

}  // namespace session_appends_detail

std::string held_cause_text(const base::Error& cause) {
  return cause.kind == base::ErrorKind::DiskFull ? std::string("磁盘空间已满") : cause.message;
}

std::shared_ptr<SessionAppends> SessionAppends::of_folder(const std::filesystem::path& sessions_dir,
                                                          std::size_t limit) {
  namespace d = session_appends_detail;
  d::Folders& all = d::folders();
  std::string key = d::folder_key(sessions_dir);
  std::lock_guard hold(all.lock);
  auto found = all.by_path.find(key);
  if (found == all.by_path.end()) {
    // The constructor is private, which rules out make_shared; the member function calls new
    // itself.
    std::shared_ptr<SessionAppends> made(new SessionAppends(std::filesystem::path(key), limit));
    found = all.by_path.emplace(std::move(key), std::move(made)).first;
  }
  {
    // An instance already in use may be reading limit_ in reserve or save_meta on another thread,
    // hence its lock. A smaller limit discards nothing already held; it only makes later batches
    // be refused.
    std::lock_guard bound(found->second->held_lock_);
    found->second->limit_ = limit;
  }
  return found->second;
}

SessionAppends::~SessionAppends() {
  // The first loop reports sessions with held events, adding their metadata to the same line; the
  // second takes those that hold metadata alone. Each session therefore gets one line.
  for (const auto& [id, entry] : entries_)
    if (!entry->held.empty()) store_diagnostic(lost_at_exit_line(report_of(id, *entry)));
  for (const auto& [id, meta] : metas_)
    if (!entries_.contains(id) || entries_.at(id)->held.empty())
      store_diagnostic(lost_at_exit_line(HeldReport{id, 0, 0, 0, meta.cause, true}));
}

std::string SessionAppends::lost_at_exit_line(const HeldReport& report) {
  std::string line = "[store] 会话 " + report.session_id + " 有 ";
  if (report.events > 0)
    line += std::to_string(report.events) + " 条事件（seq " + std::to_string(report.first_seq) + "–" +
            std::to_string(report.last_seq) + "）" + (report.meta ? "及会话信息" : "");
  else
    line += "会话信息";
  return line + "未能写入磁盘（" + report.cause.message + "），随应用退出而丢失";
}

// Reads the entry's queue without locking it, so the caller holds its append lock, as flush_all
// does, or is the destructor. It takes held_lock_ itself and must not be called with that lock
// held, since std::mutex is not recursive.
HeldReport SessionAppends::report_of(std::string_view id, const Entry& entry) {
  HeldReport report;
  report.session_id = std::string(id);
  for (const EventBatch& batch : entry.held) report.events += batch.count;
  if (!entry.held.empty()) {
    report.first_seq = entry.held.front().first_seq;
    report.last_seq = entry.held.back().last_seq;
  }
  report.cause = entry.cause;
  std::lock_guard hold(held_lock_);
  report.meta = metas_.contains(id);
  return report;
}

// The copy of the pointer is made under held_lock_, so the use count that release reads there
// cannot grow meanwhile. Even a session that holds nothing gets an entry, because its append lock
// is what puts callers in order.
std::shared_ptr<SessionAppends::Entry> SessionAppends::acquire(std::string_view id) {
  std::lock_guard hold(held_lock_);
  auto found = entries_.find(id);
  if (found == entries_.end()) found = entries_.emplace(std::string(id), std::make_shared<Entry>()).first;
  return found->second;
}

void SessionAppends::release(std::string_view id, std::shared_ptr<Entry>& entry) {
  std::lock_guard hold(held_lock_);
  // Nobody else has the entry (taking one takes this lock), so nobody touches what it holds.
  const auto found = entries_.find(id);
  // The two references are the map's and the caller's. The caller must have let go of the append
  // lock before, because the reset below may destroy the entry together with its mutex.
  if (found != entries_.end() && found->second == entry && entry.use_count() == 2 && entry->held.empty())
    entries_.erase(found);
  // Reset while still locked: of two callers leaving together, the first sees three references and
  // drops its own, so the second sees two and erases the entry. Outside the lock both could see
  // three and leave an empty entry behind.
  entry.reset();
}

// Uses only the constant folder path, so the slow disk work needs no held_lock_ and other sessions
// go on meanwhile; the session's append lock, held by the callers, keeps its lines in order.
base::Status SessionAppends::write(std::string_view id, std::string_view lines) const {
  const std::filesystem::path dir = sessions_dir_ / std::string(id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  // All or nothing; a line a crash left cut short is ended first, marked as cut, so that this
  // batch's first event begins a line of its own.
  return base::append_lines(dir / session_appends_detail::kLogFileName, lines, base::kPrivateFileMode);
}

base::Status SessionAppends::write_meta(std::string_view id, std::string_view text) const {
  const std::filesystem::path dir = sessions_dir_ / std::string(id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error(ec.value()));
  return base::write_atomic(dir / session_appends_detail::kMetaFileName, base::as_bytes(text),
                            base::kPrivateFileMode);
}

void SessionAppends::forget_meta_locked(std::string_view id) {
  const auto found = metas_.find(id);
  if (found == metas_.end()) return;
  total_ -= found->second.text.size();
  metas_.erase(found);
}

// Called with the session's append lock held and held_lock_ free. The queue and both byte counts
// are brought up to date after each line written, so a failure midway leaves just the unwritten
// lines for the next try.
base::Status SessionAppends::write_held(std::string_view id, Entry& entry) {
  // A line at a time, each event all or nothing, so that a batch longer than the room the disk
  // has writes what fits and holds only the rest.
  std::size_t given_up = 0;
  while (!entry.held.empty()) {
    EventBatch& first = entry.held.front();
    const std::size_t feed = first.lines.find('\n');
    // The line is written with its feed: "ab\ncd\n" gives feed 2 and size 3. Text without a feed
    // is taken whole.
    const std::size_t size = feed == std::string::npos ? first.lines.size() : feed + 1;
    if (base::Status written = write(id, std::string_view(first.lines).substr(0, size)); !written) {
      // An event larger than the whole disk would never be written and would keep every later one
      // of the session from its log: a note takes its place, written as the next try; a disk that
      // has merely too little room free keeps it waiting.
      const std::uint64_t disk = written.error().kind == base::ErrorKind::DiskFull
                                     ? session_appends_detail::file_system_size(sessions_dir_)
                                     : 0;
      const std::uint64_t seq = first.seqs.empty() ? first.first_seq : first.seqs.front();
      if (disk > 0 && size > disk) {
        std::string note = session_appends_detail::given_up_line(seq, size, disk);
        store_diagnostic("[store] 会话 " + std::string(id) + " 的事件 seq " + std::to_string(seq) + "（" +
                         std::to_string(size) + " 字节）大于磁盘的全部容量（" + std::to_string(disk) +
                         " 字节），已放弃写入，以一条说明代替");
        const std::size_t note_size = note.size();
        // The note is swapped in at the front of the batch, which keeps its count and seqs since
        // one line replaces one line. The entry's bytes and the folder's total move by the same
        // difference, so that later subtractions still match.
        first.lines.replace(0, size, note);
        entry.bytes = entry.bytes - size + note_size;
        {
          std::lock_guard hold(held_lock_);
          total_ = total_ - size + note_size;
        }
        ++given_up;
        continue;
      }
      entry.cause = written.error();
      // Told on this exit as well as after the loop, since events may have been given up before a
      // later line failed.
      tell_given_up(id, entry, given_up);
      return written;
    }
    if (size == first.lines.size()) {
      entry.held.pop_front();
    } else {
      // Takes the written line off the front of a batch that has more. With seqs 5, 6, 7 and count
      // 3, it leaves count 2, seqs 6, 7 and first_seq 6, which is what a report then names.
      first.lines.erase(0, size);
      first.count = first.count > 0 ? first.count - 1 : 0;
      if (first.seqs.size() > 1) {
        first.seqs.erase(first.seqs.begin());
        first.first_seq = first.seqs.front();
      }
    }
    // Uses the size kept aside, because the batch that `first` referred to may just have been
    // popped.
    entry.bytes -= size;
    unreserve(size);
  }
  tell_given_up(id, entry, given_up);
  // The metadata after the events it counts. Only a holder of the append lock changes it, so what
  // is written is what is held until it is let go.
  std::optional<std::string> meta = held_meta(id);
  if (!meta) return {};
  if (base::Status written = write_meta(id, *meta); !written) {
    // The cause goes to both places: report_of reads the entry's, while the destructor and
    // held_meta_cause read the one beside the metadata, which outlives an entry without events.
    entry.cause = written.error();
    std::lock_guard hold(held_lock_);
    if (const auto found = metas_.find(id); found != metas_.end()) found->second.cause = written.error();
    return written;
  }
  std::lock_guard hold(held_lock_);
  forget_meta_locked(id);
  return {};
}

AppResult<AppendOutcome> SessionAppends::save_meta(std::string_view id, std::string text,
                                                   OnFailure on_failure) {
  namespace d = session_appends_detail;
  std::shared_ptr<Entry> entry = acquire(id);
  // The work runs in a lambda so that every return path lets go of the append lock before release
  // is called.
  AppResult<AppendOutcome> outcome = [&]() -> AppResult<AppendOutcome> {
    std::lock_guard hold(entry->append_lock);
    base::Status written = write_meta(id, text);
    if (written) {
      // The file now has the newer text. Older held metadata left in place would be written over
      // it by the next append or flush.
      std::lock_guard forget(held_lock_);
      forget_meta_locked(id);
      return AppendOutcome{};
    }
    base::Error cause = std::move(written.error());
    if (on_failure == OnFailure::Fail)
      return std::unexpected(AppError{AppErrorKind::Io, std::move(cause.message)});
    // Held from the check to the insertion, so that no other session can take the same room in
    // between.
    std::lock_guard bound(held_lock_);
    const auto found = metas_.find(id);
    // The session's own held events count with its metadata; other sessions' do not.
    const std::size_t events = entry->bytes;
    const std::size_t older = found == metas_.end() ? 0 : found->second.text.size();
    const std::size_t together = d::folder_bound(limit_);
    // The older text is replaced, so its bytes do not count. With 256 MiB together, 250 held, 4 of
    // them older and 12 new, 246 exceeds 244 and the text is refused. Testing the size first keeps
    // the subtraction from wrapping below zero.
    const bool past_all = text.size() > together || total_ - older > together - text.size();
    if (text.size() > limit_ || events > limit_ - text.size() || past_all)
      return std::unexpected(AppError{AppErrorKind::Io, "会话信息未能写入磁盘（" + held_cause_text(cause) +
                                                            "），内存中暂存的记录已达上限（" +
                                                            d::bound_text(past_all ? together : limit_) +
                                                            "）"});
    // The size must be read before the next line moves the text away.
    total_ = total_ - older + text.size();
    metas_.insert_or_assign(std::string(id), HeldMeta{std::move(text), cause});
    return AppendOutcome{true, std::move(cause)};
  }();
  release(id, entry);
  return outcome;
}

// The callback is copied and called without held_lock_, so it may use methods such as held_meta.
// The session's append lock is still held by the caller, so it must not append to or read that
// same session.
void SessionAppends::tell_given_up(std::string_view id, Entry& entry, std::size_t events) {
  if (events == 0 || entry.told_given_up) return;
  entry.told_given_up = true;
  std::function<void(const std::string&, const std::string&)> tell;
  {
    std::lock_guard hold(held_lock_);
    tell = on_given_up_;
  }
  if (tell)
    tell(std::string(id),
         "会话中有记录比存放会话记录的磁盘的全部容量还大，无法写入磁盘，已放弃保存，并在会话"
         "记录中留下说明；其后的记录照常保存");
}

// A call already under way works on its own copy, so the former callback may still run shortly
// after this returns.
void SessionAppends::set_on_given_up(std::function<void(const std::string&, const std::string&)> tell) {
  std::lock_guard hold(held_lock_);
  on_given_up_ = std::move(tell);
}

std::optional<std::string> SessionAppends::held_meta(std::string_view id) {
  std::lock_guard hold(held_lock_);
  const auto found = metas_.find(id);
  if (found == metas_.end()) return std::nullopt;
  return found->second.text;
}

std::optional<base::Error> SessionAppends::held_meta_cause(std::string_view id) {
  std::lock_guard hold(held_lock_);
  const auto found = metas_.find(id);
  if (found == metas_.end()) return std::nullopt;
  return found->second.cause;
}

// A snapshot: any of these sessions may have its metadata written or dropped before the caller
// looks it up.
std::vector<std::string> SessionAppends::held_meta_ids() {
  std::lock_guard hold(held_lock_);
  std::vector<std::string> ids;
  for (const auto& [id, meta] : metas_) ids.push_back(id);
  return ids;
}

// An empty result means the bytes are now counted. Check and count share one lock, so two sessions
// cannot both take the last room. With a limit of 32 MiB, 20 of events and 2 of metadata, a batch
// of 10 just fits and one of 11 is refused.
std::optional<std::size_t> SessionAppends::reserve(std::string_view id, std::size_t held, std::size_t bytes) {
  std::lock_guard hold(held_lock_);
  const auto meta = metas_.find(id);
  const std::size_t own = held + (meta == metas_.end() ? 0 : meta->second.text.size());
  if (bytes > limit_ || own > limit_ - bytes) return limit_;
  const std::size_t together = session_appends_detail::folder_bound(limit_);
  // Cannot wrap: bytes is within limit_ by now, and the folder's bound is at least limit_.
  if (total_ > together - bytes) return together;
  total_ += bytes;
  return std::nullopt;
}

// Takes off only what was counted before, or the unsigned total would wrap and every later reserve
// would be refused.
void SessionAppends::unreserve(std::size_t bytes) {
  std::lock_guard hold(held_lock_);
  total_ -= bytes;
}

std::size_t SessionAppends::held_bytes() {
  std::lock_guard hold(held_lock_);
  return total_;
}

AppResult<AppendOutcome> SessionAppends::append(std::string_view id, EventBatch batch, OnFailure on_failure) {
  namespace d = session_appends_detail;
  std::shared_ptr<Entry> entry = acquire(id);
  AppResult<AppendOutcome> outcome = [&]() -> AppResult<AppendOutcome> {
    std::lock_guard hold(entry->append_lock);
    // When anything held stays unwritten, even the metadata alone, the new batch is not tried and
    // the older failure becomes its cause. This happens with OnFailure::Fail too: held events that
    // fit are written first, and the rest stay held.
    base::Status written = write_held(id, *entry);
    if (written) written = write(id, batch.lines);
    if (written) return AppendOutcome{};
    base::Error cause = std::move(written.error());
    if (on_failure == OnFailure::Fail)
      return std::unexpected(AppError{AppErrorKind::Io, std::move(cause.message)});
    const std::size_t size = batch.lines.size();
    // Room is counted before the batch is queued, so a refusal leaves the queue and the totals as
    // they were.
    if (const auto limit = reserve(id, entry->bytes, size)) {
      return std::unexpected(AppError{AppErrorKind::Io, "会话记录未能写入磁盘（" + held_cause_text(cause) +
                                                            "），内存中暂存的记录已达上限（" +
                                                            d::bound_text(*limit) + "）"});
    }
    entry->bytes += size;
    entry->cause = cause;
    entry->held.push_back(std::move(batch));
    return AppendOutcome{true, std::move(cause)};
  }();
  release(id, entry);
  return outcome;
}

void SessionAppends::read_with_held(std::string_view id,
                                    const std::function<void(const std::vector<std::string_view>&)>& read) {
  std::shared_ptr<Entry> entry = acquire(id);
  {
    std::lock_guard hold(entry->append_lock);
    std::vector<std::string_view> lines;
    for (const EventBatch& batch : entry->held) {
      std::string_view rest = batch.lines;
      while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        // The feed is left out, and without one substr takes all that remains. "a\nb\n" gives "a"
        // and "b" with no empty third line, as the loop ends once nothing is left.
        lines.push_back(rest.substr(0, feed));
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
      }
    }
    // Runs under the append lock, since the views point into the held batches. The callback must
    // not append to, save or drop the same session, which would wait for this very lock.
    read(lines);
  }
  release(id, entry);
}

AppResult<void> SessionAppends::drop(std::string_view id, const std::function<AppResult<void>()>& remove) {
  std::shared_ptr<Entry> entry = acquire(id);
  AppResult<void> removed;
  {
    std::lock_guard hold(entry->append_lock);
    // Removal comes first, so that a failed one leaves the held events and metadata to be written
    // later.
    removed = remove();
    if (removed) {
      // Before bytes is zeroed, which would lose the amount, and before held_lock_ is taken below,
      // which unreserve locks itself.
      unreserve(entry->bytes);
      entry->held.clear();
      entry->bytes = 0;
      std::lock_guard forget(held_lock_);
      forget_meta_locked(id);
    }
  }
  release(id, entry);
  return removed;
}

std::vector<HeldReport> SessionAppends::flush_all() {
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> all;
  {
    // Only the list is made under held_lock_; waiting for an append lock while holding it would
    // reverse the order the other methods use and could deadlock. The copied pointers keep release
    // from erasing these entries meanwhile.
    std::lock_guard hold(held_lock_);
    for (const auto& [id, entry] : entries_) all.emplace_back(id, entry);
    // Metadata often has no entry, as release erases one without held events. One is made here for
    // its append lock, which a write of the metadata needs.
    for (const auto& [id, meta] : metas_)
      if (!entries_.contains(id))
        all.emplace_back(id, entries_.emplace(id, std::make_shared<Entry>()).first->second);
  }
  std::vector<HeldReport> left;
  for (auto& [id, entry] : all) {
    {
      std::lock_guard hold(entry->append_lock);
      (void)write_held(id, *entry);
      // Looks at what remains and not at the returned status, so a session holding only metadata
      // is reported too. One session's failure does not stop the tries for the others.
      if (!entry->held.empty() || held_meta(id)) left.push_back(report_of(id, *entry));
    }
    release(id, entry);
  }
  return left;
}

}  // namespace agent::app
