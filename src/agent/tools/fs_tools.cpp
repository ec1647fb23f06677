/*
 * Does the work of the single-file tools: JSON arguments become a resolved path, the file is read
 * or changed, and failures come back as error outputs. The three tools that change files share one
 * order: an argument reader, then a repository write pass held until the function returns, then
 * the file itself. The same argument readers serve the refusals before approval, so both stages
 * judge arguments by the same rules. No state is kept between calls.
 */
#include "agent/tools/fs_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"
#include "agent/tools/write_file_atomic.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace fs_tools_detail {

namespace fs = std::filesystem;

// Reads errno when called, so it belongs directly after the system call that failed.
std::string errno_text() { return base::os_error_text(errno); }

ToolSpec file_tool_spec(const char* name, const char* description, Json properties, Json required,
                        ToolTraits traits) {
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  return tool_spec_with_traits(tool_spec_with_params(tool_spec_new(name, description), std::move(params)),
                               std::move(traits));
}

// Shared by the writing, editing and removing tools; "path" here must match the property name in
// their schemas.
ToolTraits write_traits() {
  ToolTraits traits;
  traits.path_params = {"path"};
  traits.capability = "fs:write";
  traits.memory_gate = true;
  return traits;
}

// Non-overlapping occurrences of `needle` (not empty), scanning on after each one.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Stepping by the needle's length finds "aa" twice in "aaaa", not three times. An empty needle
  // would be found at the same place without end, which is why edit_args refuses it.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Searches only the original text, so inserted text is never matched again: "a" replaced by "aa"
// in "aba" gives "aabaa". It steps as count_occurrences does, so with `all` the number replaced
// equals that count; without it only the first occurrence changes.
std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view with,
                                bool all) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + needle.size();
    if (!all) break;
  }
  // The rest after the last replacement, or the whole text when nothing matched.
  out.append(text.substr(from));
  return out;
}

// A write's arguments as the call reads them before it touches any file; the pointers lead into
// the arguments.
struct WriteArgs {
  fs::path path;
  const std::string* content = nullptr;
};

// The result borrows the content from `args` without copying it, so `args` must outlive it.
std::expected<WriteArgs, ToolOutput> write_args(const Json& args, const ToolContext& ctx) {
  const std::string* path_arg = text_arg(args, "path");
  if (!path_arg) return std::unexpected(json_error("fs_write: 'path' is required"));
  const std::string* content = text_arg(args, "content");
  if (!content)
    return std::unexpected(
        json_error("fs_write: 'content' is required（缺失或不是字符串——拒绝执行，以免清空目标文件）"));
  auto path = resolve_work_path(*path_arg, ctx);
  if (!path) return std::unexpected(json_error("fs_write: " + path.error()));
  return WriteArgs{std::move(*path), content};
}

// Owns its strings, unlike WriteArgs, because an argument that could not be read as text is
// replaced by an empty string that exists nowhere in the arguments.
struct EditArgs {
  fs::path path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

std::expected<EditArgs, ToolOutput> edit_args(const Json& args, const ToolContext& ctx) {
  const std::string* path_arg = text_arg(args, "path");
  if (!path_arg) return std::unexpected(json_error("fs_edit: 'path' is required"));
  const std::string* old_arg = text_arg(args, "old_string");
  const std::string* new_arg = text_arg(args, "new_string");
  EditArgs out;
  // Both fall back to empty text, with different results: an empty old_string is refused below,
  // while an empty new_string is kept and deletes the matched text.
  out.old_string = old_arg ? *old_arg : std::string();
  out.new_string = new_arg ? *new_arg : std::string();
  out.replace_all = flag_arg(args, "replace_all");
  if (out.old_string.empty()) return std::unexpected(json_error("fs_edit: 'old_string' 不能为空"));
  // Equal strings would rewrite the file unchanged and still report a replacement.
  if (out.old_string == out.new_string)
    return std::unexpected(json_error("fs_edit: old_string 与 new_string 相同"));
  auto path = resolve_work_path(*path_arg, ctx);
  if (!path) return std::unexpected(json_error("fs_edit: " + path.error()));
  out.path = std::move(*path);
  return out;
}

// Checks only the argument and its resolution; whether the file exists or is a folder is left to
// fs_remove.
std::expected<fs::path, ToolOutput> remove_args(const Json& args, const ToolContext& ctx) {
  const std::string* path_arg = text_arg(args, "path");
  if (!path_arg) return std::unexpected(json_error("fs_remove: 'path' is required"));
  auto path = resolve_work_path(*path_arg, ctx);
  if (!path) return std::unexpected(json_error("fs_remove: " + path.error()));
  return std::move(*path);
}

}  // namespace fs_tools_detail

namespace ftd = fs_tools_detail;

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto read = base::read_stored_file(path);
  if (!read) return std::unexpected(std::move(read.error().message));
  // A read that succeeds with no value means a missing file; callers get it as an ordinary error,
  // so they need not tell the two layers apart.
  if (!*read) return std::unexpected(base::os_error_text(ENOENT));
  // fs_edit writes this text back whole, so other content is refused here and not converted as
  // fs_read does for display.
  if (!base::is_valid_utf8(**read)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(**read);
}

ToolSpec FsReadTool::spec() const {
  Json props = Json::object();
  props["path"] = Json{{"type", "string"}, {"description", "文件路径（相对工作根或绝对路径）"}};
  props["max_bytes"] = Json{{"type", "integer"}, {"default", kFsReadDefaultBytes}};
  ToolTraits traits;
  traits.capability = "fs:read";
  traits.read_only = true;
  return ftd::file_tool_spec("fs_read", "读取某文本文件的前 max_bytes 字节（相对路径按工作根解析）",
                             std::move(props), Json::array({"path"}), std::move(traits));
}

// Takes the size and the folder check from stat, then reads from the opened file up to the limit
// and probes for more. A shortened read is a success with `truncated` set, not an error.
ToolOutput fs_read(const Json& args, const ToolContext& ctx) {
  const std::string* path_arg = text_arg(args, "path");
  if (!path_arg) return json_error("fs_read: 'path' is required");
  std::uint64_t limit = kFsReadDefaultBytes;
  if (const Json* max = member_arg(args, "max_bytes")) {
    // A value that plain_unsigned does not accept leaves the default of 4096. Others are forced
    // into range: 0 becomes 1, and 20000000 becomes 10000000.
    if (auto n = plain_unsigned(*max)) limit = std::clamp<std::uint64_t>(*n, 1, kFsReadMaxBytes);
  }
  auto path = resolve_work_path(*path_arg, ctx);
  if (!path) return json_error("fs_read: " + path.error());
  const std::string shown = path->string();
  std::optional<std::uint64_t> size;
  struct stat st {};
  // A failed stat is not reported here: `size` stays empty and the open below decides which error
  // the caller sees.
  if (::stat(path->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return json_error("fs_read: 路径是目录，不是文件：" + shown +
                        "（读技能正文读其下 SKILL.md；列目录内容用 glob）");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    // A file of the kernel (/proc, /sys) reports size 0 and holds more: it is read up to the limit.
    if (*size > 0) limit = std::min<std::uint64_t>(limit, *size);
  }
  // Opened without blocking: a FIFO or a device would otherwise hold the turn until a writer came.
  auto file = base::open_regular_file(*path);
  if (!file) {
    if (file.error() == ENOENT)
      return json_error("fs_read: 文件不存在：" + shown +
                        "（记忆/索引类文件读不到即代表尚无内容，不必重试）");
    if (file.error() == EINVAL) return json_error("fs_read: 不是普通文件");
    return json_error("fs_read: " + base::os_error_text(file.error()));
  }
  // With the default limit, a file of 10000 bytes gives 4096 here, and the probe at offset 4096
  // finds another byte, so the result is truncated. For a file of 100 bytes the limit has dropped
  // to 100 and the probe finds nothing.
  auto head = base::read_file_range(file->fd.get(), 0, static_cast<std::size_t>(limit));
  if (!head) return json_error("fs_read: " + base::os_error_text(head.error()));
  std::string bytes = std::move(*head);
  // One byte past what was read tells whether there is more.
  auto probe = base::read_file_range(file->fd.get(), bytes.size(), 1);
  // A probe that fails counts as nothing more; the bytes already read are still returned.
  const bool more = probe && !probe->empty();
  const std::uint64_t read = bytes.size();
  // The stat size is used only when it covers what was read. A kernel file of reported size 0 that
  // gave 500 bytes has a total of 500, and so has a file whose stat failed. If such a read is
  // truncated, the total is merely the amount read.
  const std::uint64_t total = size && *size >= read ? *size : read;
  Json out = Json::object();
  out["path"] = shown;
  out["bytes"] = read;
  out["total_bytes"] = total;
  out["truncated"] = more;
  // The limit counts bytes and can cut a multi-byte character in two, so the end of the text may
  // differ from the file even when the file is valid UTF-8. `bytes` above counts the raw bytes,
  // not this text.
  out["text"] = base::lossy_utf8(base::as_bytes(bytes));
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> FsReadTool::call(Json args, const ToolContext& ctx) {
  co_return fs_read(args, ctx);
}

ToolSpec FsWriteTool::spec() const {
  Json props = Json::object();
  props["path"] = Json{{"type", "string"}, {"description", "绝对路径或相对工作目录的路径"}};
  props["content"] = Json{{"type", "string"}};
  return ftd::file_tool_spec("fs_write",
                             "创建或覆盖一个文本文件；自动创建父目录；相对路径基于工作目录，绝对路径原样使用",
                             std::move(props), Json::array({"path", "content"}), ftd::write_traits());
}

// Creates or replaces the file with exactly the given content; the old content is not looked at.
ToolOutput fs_write(const Json& args, const ToolContext& ctx) {
  auto read = ftd::write_args(args, ctx);
  if (!read) return std::move(read.error());
  const std::filesystem::path* path = &read->path;
  const std::string* content = read->content;
  // No write changes a git directory while a git call judges or reads it.
  auto pass = repo_write_pass({*path});
  // `pass` stays in scope to the end of the function, so it covers both the making of folders and
  // the write.
  if (!pass) return json_error("fs_write: " + pass.error());
  if (path->has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    // Folders that already exist set no error. Those made here remain if the write below fails.
    if (ec) return json_error("fs_write: 建目录失败 " + base::os_error_text(ec.value()));
  }
  if (auto written = write_file_atomic(*path, base::as_bytes(*content)); !written)
    return json_error("fs_write: " + written.error().message);
  Json out = Json::object();
  out["path"] = path->string();
  // Length in bytes, not characters: "é" in UTF-8 counts as 2.
  out["bytes"] = content->size();
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> FsWriteTool::call(Json args, const ToolContext& ctx) {
  co_return fs_write(args, ctx);
}

// Runs the reader that fs_write itself starts with; the call later reads the arguments anew, since
// nothing is kept from here.
boost::asio::awaitable<std::optional<ToolOutput>> FsWriteTool::refusal_before_approval(
    const Json& args, const ToolContext& ctx) {
  co_return refusal_of(ftd::write_args(args, ctx));
}

ToolSpec FsEditTool::spec() const {
  Json props = Json::object();
  props["path"] = Json{{"type", "string"}};
  props["old_string"] = Json{{"type", "string"}};
  props["new_string"] = Json{{"type", "string"}};
  props["replace_all"] = Json{{"type", "boolean"}, {"default", false}};
  return ftd::file_tool_spec(
      "fs_edit", "对文件做精确字符串替换；默认要求 old_string 唯一命中，replace_all 可替换全部",
      std::move(props), Json::array({"path", "old_string", "new_string"}), ftd::write_traits());
}

// Reads the whole file, replaces in memory and writes the whole result back. The refusals for no
// match or several matches come before the write, so they leave the file as it was.
ToolOutput fs_edit(const Json& args, const ToolContext& ctx) {
  auto read = ftd::edit_args(args, ctx);
  if (!read) return std::move(read.error());
  const std::filesystem::path* path = &read->path;
  const std::string& old_string = read->old_string;
  const std::string& new_string = read->new_string;
  const bool replace_all = read->replace_all;
  // Taken before the read and held through the write, so the text that is searched and the text
  // that replaces it fall under one pass.
  auto pass = repo_write_pass({*path});
  if (!pass) return json_error("fs_edit: " + pass.error());
  auto text = read_text_file(*path);
  if (!text) return json_error("fs_edit: 读取失败 " + text.error());
  const std::size_t count = ftd::count_occurrences(*text, old_string);
  if (count == 0) return json_error("fs_edit: 未找到 old_string");
  // Two matches without replace_all are refused with the count, since the call does not say which
  // one is meant; with replace_all both are replaced.
  if (count > 1 && !replace_all)
    return json_error("fs_edit: old_string 命中 " + std::to_string(count) +
                      " 处（不唯一）；请扩大上下文或用 replace_all");
  const std::string edited = ftd::replace_occurrences(*text, old_string, new_string, replace_all);
  if (auto written = write_file_atomic(*path, base::as_bytes(edited)); !written)
    return json_error("fs_edit: 写入失败 " + written.error().message);
  Json out = Json::object();
  out["path"] = path->string();
  // Without replace_all the count can only be 1 at this point.
  out["replaced"] = replace_all ? count : std::size_t{1};
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> FsEditTool::call(Json args, const ToolContext& ctx) {
  co_return fs_edit(args, ctx);
}

// Brings the arguments presented for approval in line with how edit_args reads them. A new_string
// given as the number 5 appears as "", because the edit would delete the match and not insert a 5.
std::optional<Json> FsEditTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  const ArgRead new_string{"new_string", ArgType::Text};
  auto used = without_passed_over(args, {new_string, {"replace_all", ArgType::Flag}});
  // A new_string of another type is read as the empty text: the found text is deleted.
  if (used && passed_over(args, new_string)) (*used)["new_string"] = "";
  return used;
}

// Covers an empty old_string and equal strings as well; whether old_string occurs in the file is
// found out only by the call.
boost::asio::awaitable<std::optional<ToolOutput>> FsEditTool::refusal_before_approval(
    const Json& args, const ToolContext& ctx) {
  co_return refusal_of(ftd::edit_args(args, ctx));
}

ToolSpec FsRemoveTool::spec() const {
  Json props = Json::object();
  props["path"] = Json{{"type", "string"}, {"description", "文件路径（相对工作根或绝对路径）"}};
  return ftd::file_tool_spec("fs_remove", "删除一个普通文件（不删目录；相对路径基于工作根解析）",
                             std::move(props), Json::array({"path"}), ftd::write_traits());
}

// Looks at the path before unlinking it, so that a missing file and a folder get replies of their
// own.
ToolOutput fs_remove(const Json& args, const ToolContext& ctx) {
  auto path = ftd::remove_args(args, ctx);
  if (!path) return std::move(path.error());
  auto pass = repo_write_pass({*path});
  if (!pass) return json_error("fs_remove: " + pass.error());
  const std::string shown = path->string();
  struct stat st {};
  // lstat does not follow a link at the end of the path, and neither does unlink: a link to a
  // folder passes the folder check below, and the link goes while the folder stays.
  if (::lstat(path->c_str(), &st) != 0) {
    // A file already gone is an error, not a success, though the message says nothing remains to
    // be done.
    if (errno == ENOENT) return json_error("fs_remove: 文件不存在：" + shown + "（已被删除即无需再删）");
    return json_error("fs_remove: " + ftd::errno_text());
  }
  if (S_ISDIR(st.st_mode))
    return json_error("fs_remove: 路径是目录，不是文件：" + shown +
                      "（本工具仅删单个文件；目录级清理用终端）");
  // The file can vanish after the lstat; that case ends here with the system's error text.
  if (::unlink(path->c_str()) != 0) return json_error("fs_remove: " + ftd::errno_text());
  Json out = Json::object();
  out["path"] = shown;
  out["removed"] = true;
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> FsRemoveTool::call(Json args, const ToolContext& ctx) {
  co_return fs_remove(args, ctx);
}

// A missing file or a folder is not refused at this stage, because remove_args does not look at
// the file.
boost::asio::awaitable<std::optional<ToolOutput>> FsRemoveTool::refusal_before_approval(
    const Json& args, const ToolContext& ctx) {
  co_return refusal_of(ftd::remove_args(args, ctx));
}

}  // namespace agent
