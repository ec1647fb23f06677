#include "agent/tools/grep_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/core/app_places.hpp"
#include "agent/tools/dir_walk.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/utf8_text.hpp"
#include "agent/tools/work_dir.hpp"
#include "base/background.hpp"
#include "base/exception_text.hpp"
#include "base/processors.hpp"
#include "base/stored_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace agent::tools::grep_tool_detail {

constexpr const char* kName = "grep";
constexpr const char* kDescription =
    "在指定路径（默认工作目录）用正则搜索文件内容，返回匹配行（file:line:text）";

// The regular file at `path` opened for reading; -1 when it cannot be opened or is no regular file.
// Never waits on a FIFO or device that took a file's place after the walk saw it.
int open_file(int dir_fd, const std::filesystem::path& path) {
  auto file = base::open_regular_file_at(dir_fd, path);
  return file ? file->fd.release() : -1;
}

// Opens the walk's entry for reading, through the handle of its directory while that is valid.
int open_entry(const WalkEntry& entry) {
  return entry.dir_fd >= 0 ? open_file(entry.dir_fd, std::string(entry.name()))
                           : open_file(AT_FDCWD, entry.path);
}

// Reads the whole of an open regular file into `buf`; false when it cannot be read, is not a
// regular file, or is larger than the limit.
bool read_open_file(int fd, std::string& buf) {
  struct stat st {};
  // A secret store under another name (a hard link) is passed by as the store itself is.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) <= kGrepMaxFileBytes &&
            !(st.st_nlink > 1 && agent::app_secret_file(st));
  if (ok) {
    // One byte more than the size tells the end at once; a file that grew is read on.
    const auto grow = [&buf](std::size_t size) {
      buf.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    };
    grow(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
      if (have == buf.size()) grow(buf.size() * 2);
      const ssize_t got = ::read(fd, buf.data() + have, buf.size() - have);
      if (got < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
      // Read to the size it had when opened: one more read would only tell the end.
      if (have == static_cast<std::size_t>(st.st_size)) break;
    }
    buf.resize(have);
  }
  return ok;
}

// Calls `on_line` for the matching lines of one file's text until it answers false; false then.
// A file that is not valid UTF-8 gives no line. Only a file with a matching line needs the check,
// and it comes before that line is handed on.
template <class OnLine>
bool search_text(const LineRegex& regex, const std::string& buf, OnLine&& on_line) {
  bool go_on = true;
  bool checked = false;
  regex.each_matching_line(buf, [&](std::size_t line, std::string_view text) {
    if (!checked) {
      checked = true;
      if (!base::is_valid_utf8(buf)) return false;
    }
    go_on = on_line(line, text);
    return go_on;
  });
  return go_on;
}

// The walk item's entry when it is a file to search (null for none), or the error when the root
// itself failed.
std::expected<const WalkEntry*, std::string> selected_entry(const WalkItem& item,
                                                            const std::filesystem::path& root_path,
                                                            const GlobPattern* glob, std::string_view tool) {
  if (const auto* failure = std::get_if<WalkFailure>(&item)) {
    if (std::filesystem::path(failure->path) == root_path) return std::unexpected(failure->message);
    report_skipped_entry(tool, *failure);
    return nullptr;
  }
  const auto& entry = std::get<WalkEntry>(item);
  if (!entry.is_file) return nullptr;
  if (glob != nullptr && !glob->matches(entry.relative)) return nullptr;
  return &entry;
}

struct GrepPlan {
  std::string pattern;
  std::uint64_t max_results = kGrepDefaultMaxResults;
  std::optional<GlobPattern> glob;
  std::string root;
  LineRegex regex;
};

std::expected<GrepPlan, ToolOutput> prepare(const Json& args, const ToolContext& ctx) {
  const std::string* pattern = text_arg(args, "pattern");
  if (!pattern) return std::unexpected(json_error("grep: 'pattern' is required"));
  const bool ignore_case = flag_arg(args, "ignore_case");
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(kGrepDefaultMaxResults);
  std::optional<GlobPattern> glob;
  if (const std::string* glob_text = text_arg(args, "glob")) {
    auto compiled = GlobPattern::compile(*glob_text);
    if (!compiled)
      return std::unexpected(json_error("grep: 非法 glob '" + *glob_text + "'：" + compiled.error().text()));
    glob = std::move(*compiled);
  }
  auto root = resolve_work_path(search_path_arg(args), ctx);
  if (!root) return std::unexpected(json_error("grep: " + root.error()));
  auto regex = LineRegex::compile(*pattern, ignore_case);
  if (!regex) return std::unexpected(json_error("grep: 非法正则 " + regex.error()));
  return GrepPlan{*pattern, max_results, std::move(glob), root->native(), std::move(*regex)};
}

ToolOutput execute(const GrepPlan& plan, const SearchStop& stop, const SearchWorkers& workers) {
  Json matches = Json::array();
  std::uint64_t count = 0;
  bool truncated = false;
  auto found = grep_search(
      plan.root, plan.regex, plan.glob ? &*plan.glob : nullptr, &stop, kName,
      [&](const std::string& relative, std::size_t line, std::string_view text) {
        if (count >= plan.max_results) {
          truncated = true;
          return false;
        }
        Json record = Json::object();
        record["file"] = walk_path_text(relative);
        record["line"] = line;
        record["text"] = std::string(utf8_prefix_chars(text, kGrepLineChars));
        matches.push_back(std::move(record));
        ++count;
        return true;
      },
      workers);
  if (!found) return json_error(walk_root_failure(kName, plan.root, found.error()));
  if (*found == SearchEnd::Stopped) return json_error(kCancelledByUser);
  Json out = Json::object();
  out["pattern"] = plan.pattern;
  out["count"] = count;
  out["truncated"] = truncated;
  out["matches"] = std::move(matches);
  return ToolOutput{std::move(out), true};
}

Json parameters() {
  Json props = Json::object();
  props["path"] =
      Json{{"type", "string"}, {"description", "搜索路径，支持绝对路径；相对路径基于工作目录，默认 '.'"}};
  props["pattern"] = Json{{"type", "string"}, {"description", "正则表达式"}};
  props["glob"] = Json{{"type", "string"}, {"description", "可选，仅搜索匹配此 glob 的文件，如 **/*.rs"}};
  props["ignore_case"] = Json{{"type", "boolean"}, {"default", false}};
  props["max_results"] = Json{{"type", "integer"}, {"default", kGrepDefaultMaxResults}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"pattern"});
  return schema;
}

// The blocking part of one call.
struct GrepJob {
  std::shared_ptr<GrepPlan> plan;
  SearchWorkers workers;
  ToolOutput operator()(const SearchStop& stop) { return execute(*plan, stop, workers); }
};

// Paths this long are opened by the walking thread through its directory handle: the system
// refuses whole paths from PATH_MAX (4096) bytes on.
constexpr std::size_t kLongPathBytes = 3072;

// One file of a parallel search, opened and searched by whichever thread takes it: by its whole
// path, since the directory handle the walk gives is valid only until its next step (a long path
// comes opened by the walking thread).
struct FileTask {
  // A matching line: its number and where its text lies in `text`.
  struct Hit {
    std::size_t line;
    std::size_t start;
    std::size_t size;
  };
  std::string path;
  std::string relative;
  base::UniqueFd fd;
  std::size_t seq = 0;  // the file's place in the walk
  bool done = false;
  bool opened_ahead = false;  // opened by the walking thread
  std::vector<Hit> hits;
  std::string text;  // the file's text when it is small, else its matching lines one after another

  std::string_view hit_text(const Hit& hit) const {
    return std::string_view(text).substr(hit.start, hit.size);
  }

  explicit FileTask(const WalkEntry& entry) : path(entry.path), relative(entry.relative) {
    if (path.size() >= kLongPathBytes) {
      fd = base::UniqueFd(open_entry(entry));
      opened_ahead = static_cast<bool>(fd);
    }
  }
  FileTask(const FileTask&) = delete;
  FileTask& operator=(const FileTask&) = delete;
};

// What the walking thread and its helpers share. Helpers hold it past the call's end, but touch
// the expression and the stop only while the call waits for them (busy > 0, closed unset at entry).
struct FileQueue {
  const LineRegex* regex = nullptr;  // the walking thread's; each helper searches with a copy of its own
  const SearchStop* stop = nullptr;

  std::mutex lock;                     // guards the members below
  std::condition_variable work_ready;  // helpers wait here for files, room, the walk's end or the close
  std::condition_variable front_done;  // the walking thread waits here for the file it hands out next
  std::deque<std::unique_ptr<FileTask>> window;  // files not yet handed out, in the walk's order
  std::size_t front_seq = 0;                     // the walk's number of the window's first file
  std::size_t next_take = 0;                     // the walk's number of the next file to search
  std::size_t walked = 0;                        // files put into the window so far
  bool walk_done = false;
  bool closed = false;     // the call has ended: nothing more is taken
  std::size_t busy = 0;    // helpers between their start and their leaving
  bool cut_short = false;  // a file was left unsearched because of a stop
  // Bytes of matching text the searched files of the window keep. Past `kept_cap` the walk waits
  // and helpers take no more files, while the walking thread goes on searching the next files
  // itself, so the search still moves on.
  std::size_t kept = 0;
  std::size_t kept_cap = 0;
  // Texts of files handed out, taken up again as read buffers: a thread whose buffer a file with a
  // match kept reads on without allocating (and touching) fresh memory.
  std::vector<std::string> spare;
  std::size_t opened = 0;      // files of the window the walking thread opened, not yet searched
  std::exception_ptr failure;  // what a helper's search threw: the call ends with its cause

  bool has_untaken() const { return next_take < front_seq + window.size(); }
  FileTask* take() { return window[next_take++ - front_seq].get(); }
  void add(std::unique_ptr<FileTask> task) {
    task->seq = walked++;
    if (task->opened_ahead) ++opened;
    window.push_back(std::move(task));
  }
};

// A file this small with a matching line is kept whole until its lines are handed out; of a larger
// one only the matching lines are kept.
constexpr std::size_t kKeepWholeBytes = 64 * 1024;

// Spare buffers kept at most, and the sizes worth keeping (larger ones are let go).
constexpr std::size_t kSpareBuffers = 64;
constexpr std::size_t kSpareMinBytes = 4096;
constexpr std::size_t kSpareMaxBytes = 2 * kKeepWholeBytes + 2;

// Gives a thread whose buffer went with a file's hits a spare one; with the lock held.
void reuse_spare(FileQueue& queue, std::string& buf) {
  if (buf.capacity() < kSpareMinBytes && !queue.spare.empty()) {
    buf.swap(queue.spare.back());
    queue.spare.pop_back();
  }
}

// Keeps the text the task's hits point into: `buf` itself, or its matching lines.
void keep_hit_text(FileTask& task, std::string& buf) {
  if (buf.size() <= kKeepWholeBytes) {
    task.text.swap(buf);
    return;
  }
  std::size_t bytes = 0;
  for (const auto& hit : task.hits) bytes += hit.size;
  task.text.reserve(bytes);
  for (auto& hit : task.hits) {
    const std::size_t start = task.text.size();
    task.text.append(buf, hit.start, hit.size);
    hit.start = start;
  }
}

// Searches one taken file with the calling thread's own `regex`; called without the queue's lock.
// The hits stay with the task.
void search_task(FileQueue& queue, const LineRegex& regex, FileTask& task, std::string& buf, bool& cut) {
  if (queue.stop != nullptr && queue.stop->requested()) {
    cut = true;
    return;
  }
  if (!task.fd && task.path.size() < kLongPathBytes) task.fd = base::UniqueFd(open_file(AT_FDCWD, task.path));
  if (!task.fd) return;
  if (read_open_file(task.fd.get(), buf)) {
    search_text(regex, buf, [&task, &buf](std::size_t line, std::string_view text) {
      task.hits.push_back(
          FileTask::Hit{line, static_cast<std::size_t>(text.data() - buf.data()), text.size()});
      return true;
    });
    if (!task.hits.empty()) keep_hit_text(task, buf);
  }
  task.fd.reset();
}

// Marks a searched task done, with the lock held; only the file handed out next wakes the walker.
void finish_task(FileQueue& queue, FileTask& task, bool cut) {
  task.done = true;
  queue.kept += task.text.capacity();
  if (task.opened_ahead) --queue.opened;
  queue.cut_short = queue.cut_short || cut;
  if (task.seq == queue.front_seq) queue.front_done.notify_one();
}

void helper_loop(const std::shared_ptr<FileQueue>& queue) {
  std::unique_lock guard(queue->lock);
  if (queue->closed) return;
  ++queue->busy;
  std::string buf;
  // Made with the first file taken: a helper that takes none compiles nothing.
  std::optional<LineRegex> own;
  while (!queue->closed) {
    if (queue->has_untaken() && queue->kept < queue->kept_cap) {
      FileTask* task = queue->take();
      reuse_spare(*queue, buf);
      guard.unlock();
      bool cut = false;
      std::exception_ptr failed;
      try {
        if (!own) own = queue->regex->another();
        search_task(*queue, *own, *task, buf, cut);
      } catch (...) {
        failed = std::current_exception();
      }
      guard.lock();
      finish_task(*queue, *task, cut);
      if (!failed) continue;
      // The walking thread ends the call with it; this helper leaves.
      if (!queue->failure) queue->failure = failed;
      break;
    }
    if (queue->walk_done) break;
    queue->work_ready.wait(guard);
  }
  --queue->busy;
  queue->front_done.notify_all();
}

// Ends the call's use of the queue: no helper takes anything more, and the ones at work are
// waited for, so none of them touches the expression after the call has returned.
void close_queue(FileQueue& queue) {
  std::unique_lock guard(queue.lock);
  queue.closed = true;
  queue.work_ready.notify_all();
  queue.front_done.wait(guard, [&queue] { return queue.busy == 0; });
  queue.window.clear();
}

// The call's error for what a helper's search threw.
std::string helper_failure_text(std::string_view tool, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(tool) + ": " + base::exception_text(e);
  } catch (...) {
    return std::string(tool) + ": 搜索失败";
  }
}

// Closes the queue however the call ends, its lock let go first.
struct CloseOnExit {
  FileQueue& queue;
  ~CloseOnExit() { close_queue(queue); }
};

// Files the walking thread walks between two looks at the queue.
constexpr std::size_t kWalkBatch = 128;

// Files below long paths the window may hold open: far fewer than a process may open.
constexpr std::size_t kOpenedAhead = 32;

}  // namespace agent::tools::grep_tool_detail

namespace agent::tools {

namespace gt = grep_tool_detail;

std::expected<SearchEnd, std::string> grep_search(const std::string& root, const LineRegex& regex,
                                                  const GlobPattern* glob, const SearchStop* stop,
                                                  std::string_view tool, const GrepMatchFn& on_match) {
  WalkOptions options;
  if (stop != nullptr) options.stop = [stop] { return stop->requested(); };
  DirWalk walk(root, std::move(options));
  std::string buf;
  const std::filesystem::path root_path(root);
  while (auto item = walk.next()) {
    auto entry = gt::selected_entry(*item, root_path, glob, tool);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry == nullptr) continue;
    const base::UniqueFd fd(gt::open_entry(**entry));
    if (!fd) continue;
    const bool read = gt::read_open_file(fd.get(), buf);
    if (!read) continue;
    const std::string& relative = std::get<WalkEntry>(*item).relative;
    const bool go_on = gt::search_text(
        regex, buf, [&](std::size_t line, std::string_view text) { return on_match(relative, line, text); });
    if (!go_on) return SearchEnd::EndedByCaller;
  }
  if (walk.stopped()) return SearchEnd::Stopped;
  return SearchEnd::Finished;
}

std::size_t default_grep_helpers() { return std::max<std::size_t>(base::usable_processors(), 1) - 1; }

std::expected<SearchEnd, std::string> grep_search(const std::string& root, const LineRegex& regex,
                                                  const GlobPattern* glob, const SearchStop* stop,
                                                  std::string_view tool, const GrepMatchFn& on_match,
                                                  const SearchWorkers& workers) {
  if (workers.helpers == 0 || !workers.pool) return grep_search(root, regex, glob, stop, tool, on_match);
  WalkOptions options;
  if (stop != nullptr) options.stop = [stop] { return stop->requested(); };
  DirWalk walk(root, std::move(options));
  const std::filesystem::path root_path(root);

  auto queue = std::make_shared<gt::FileQueue>();
  queue->regex = &regex;
  queue->stop = stop;
  queue->kept_cap = std::max<std::size_t>(1, workers.kept_bytes);
  // Thousands of files by default, so that a thread the system puts aside in the middle of a file
  // (on a busy machine, for milliseconds) holds the others up only once they have searched that far
  // ahead.
  const std::size_t window_cap = std::max<std::size_t>(1, workers.window_files);
  for (std::size_t i = 0; i < workers.helpers; ++i) {
    base::start_job(workers.pool, "grep helper", [queue] { gt::helper_loop(queue); });
  }

  std::expected<SearchEnd, std::string> end = SearchEnd::Finished;
  std::string buf;
  std::vector<std::unique_ptr<gt::FileTask>> batch;
  // Declared before the lock: no helper touches the expression once the call has left.
  const gt::CloseOnExit closing{*queue};
  std::unique_lock guard(queue->lock);
  for (bool ended = false; !ended;) {
    if (queue->failure) {
      end = std::unexpected(gt::helper_failure_text(tool, queue->failure));
      break;
    }
    // Hand out the finished files at the front, in the walk's order.
    while (!ended && !queue->window.empty() && queue->window.front()->done) {
      std::unique_ptr<gt::FileTask> task = std::move(queue->window.front());
      queue->window.pop_front();
      ++queue->front_seq;
      const bool was_full = queue->kept >= queue->kept_cap;
      queue->kept -= task->text.capacity();
      if (was_full && queue->kept < queue->kept_cap) queue->work_ready.notify_all();
      guard.unlock();
      for (const auto& hit : task->hits) {
        if (!on_match(task->relative, hit.line, task->hit_text(hit))) {
          end = SearchEnd::EndedByCaller;
          ended = true;
          break;
        }
      }
      // A stop asked for while the files are handed out ends the search after this file, as the
      // plain search ends before its next entry, even when the helpers have searched them all.
      if (!ended && stop != nullptr && stop->requested()) {
        end = SearchEnd::Stopped;
        ended = true;
      }
      std::string spent = std::move(task->text);
      task.reset();
      guard.lock();
      if (spent.capacity() >= gt::kSpareMinBytes && spent.capacity() <= gt::kSpareMaxBytes &&
          queue->spare.size() < gt::kSpareBuffers)
        queue->spare.push_back(std::move(spent));
    }
    if (ended) break;
    if (queue->window.empty() && queue->walk_done) break;
    // Walk on while the window has room, a batch of files at a time.
    if (!queue->walk_done && queue->window.size() < window_cap && queue->kept < queue->kept_cap &&
        queue->opened < gt::kOpenedAhead) {
      const std::size_t room = std::min(window_cap - queue->window.size(), gt::kWalkBatch);
      // Only falls while the lock is let go.
      std::size_t opened = queue->opened;
      guard.unlock();
      bool walk_ended = false;
      while (batch.size() < room && opened < gt::kOpenedAhead) {
        auto item = walk.next();
        if (!item) {
          walk_ended = true;
          break;
        }
        auto entry = gt::selected_entry(*item, root_path, glob, tool);
        if (!entry) {
          end = std::unexpected(std::move(entry.error()));
          break;
        }
        if (*entry != nullptr) {
          batch.push_back(std::make_unique<gt::FileTask>(**entry));
          if (batch.back()->opened_ahead) ++opened;
        }
      }
      guard.lock();
      if (!end) break;
      for (auto& task : batch) queue->add(std::move(task));
      batch.clear();
      queue->walk_done = walk_ended;
      queue->work_ready.notify_all();
      continue;
    }
    // Search the next file no helper has taken; else wait for the front one.
    if (queue->has_untaken()) {
      gt::FileTask* task = queue->take();
      gt::reuse_spare(*queue, buf);
      guard.unlock();
      bool cut = false;
      gt::search_task(*queue, regex, *task, buf, cut);
      guard.lock();
      gt::finish_task(*queue, *task, cut);
      continue;
    }
    queue->front_done.wait(guard);
  }
  const bool cut_short = queue->cut_short;
  guard.unlock();
  gt::close_queue(*queue);
  if (end && *end == SearchEnd::Finished && (walk.stopped() || cut_short)) return SearchEnd::Stopped;
  return end;
}

ToolOutput grep_run(const Json& args, const ToolContext& ctx, const SearchStop& stop) {
  return grep_run(args, ctx, stop, SearchWorkers{});
}

ToolOutput grep_run(const Json& args, const ToolContext& ctx, const SearchStop& stop,
                    const SearchWorkers& workers) {
  auto plan = gt::prepare(args, ctx);
  if (!plan) return std::move(plan.error());
  return gt::execute(*plan, stop, workers);
}

ToolSpec GrepTool::spec() const {
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  return tool_spec_with_traits(
      tool_spec_with_params(tool_spec_new(gt::kName, gt::kDescription), gt::parameters()), std::move(traits));
}

boost::asio::awaitable<ToolCallResult> GrepTool::call(Json args, const ToolContext& ctx) {
  // Arguments, the root and the expression are settled here; the walk goes to the pool.
  auto plan = gt::prepare(args, ctx);
  if (!plan) co_return std::move(plan.error());
  gt::GrepJob job{std::make_shared<gt::GrepPlan>(std::move(*plan)), SearchWorkers{blocking_pool_, helpers_}};
  // Built before the await: GCC 12 destroys temporaries of an awaited full-expression twice.
  SearchStop stop(ctx.cancel);
  auto work = run_search_job(blocking_pool_, std::move(stop), std::move(job));
  ToolOutput out = co_await std::move(work);
  co_return out;
}

}  // namespace agent::tools
