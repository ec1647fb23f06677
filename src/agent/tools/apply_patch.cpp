/*
 * Parses a patch text into a list of file operations and applies them in order. Parsing and the
 * check of paths for NUL finish before the first file changes, and the refusal before approval
 * goes through the same step, so both judge a patch alike. An update is worked out in memory, hunk
 * after hunk, and written once, so a failing hunk leaves its file untouched. Operations that
 * already succeeded are not undone when a later one fails; the error lists them instead.
 */
#include "agent/tools/apply_patch.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "agent/core/extractions.hpp"
#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/fs_tools.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"
#include "agent/tools/write_file_atomic.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace apply_patch_detail {

// The three prefixes start with "*** ", which is_marker relies on to see where a section's body
// ends. Their trailing space is part of the match.
constexpr std::string_view kAdd = "*** Add File: ";
constexpr std::string_view kDelete = "*** Delete File: ";
constexpr std::string_view kUpdate = "*** Update File: ";

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b". A '\r' is dropped only in front of a '\n'.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }

// Such a line ends the body before it, so file content that itself begins with "*** " has to carry
// its '+' or other prefix in the patch.
bool is_marker(std::string_view line) { return line.starts_with("*** "); }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Applies one hunk to `text`; the hunk's message on failure.
std::expected<void, std::string> apply_hunk(std::string& text, const PatchHunk& hunk, std::size_t number) {
  const std::string old_text = join(hunk.old_lines);
  const std::string new_text = join(hunk.new_lines);
  // With no old text there is nothing to locate, so the new lines go to the end of the file, on a
  // line of their own: "a" plus "b" becomes "a\nb".
  if (old_text.empty()) {
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += new_text;
    return {};
  }
  std::size_t found = 0, where = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "a\na" is
  // found twice in "a\na\na" and refused as ambiguous.
  for (std::size_t at = text.find(old_text); at != std::string::npos; at = text.find(old_text, at + 1)) {
    const std::size_t end = at + old_text.size();
    // Only whole lines count: "foo" in "foobar\nfoo" matches at offset 7, not at 0.
    if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) {
      if (found++ == 0) where = at;
    }
  }
  const std::string n = std::to_string(number);
  if (found == 0) return std::unexpected("hunk #" + n + " 的上下文未在文件中找到");
  if (found > 1)
    return std::unexpected("hunk #" + n + " 的上下文在文件中出现 " + std::to_string(found) +
                           " 次（无法唯一定位，请补充更多上下文行）");
  text.replace(where, old_text.size(), new_text);
  return {};
}

std::string partial_note(const std::vector<Json>& changed) {
  if (changed.empty()) return {};
  std::string paths;
  for (const std::string& path : patch_result_paths(changed)) {
    if (!paths.empty()) paths += ", ";
    paths += path;
  }
  return "（此前已应用 " + std::to_string(changed.size()) + " 个操作：" + paths +
         "——工作区处于部分应用状态，重放前请先核对）";
}

// Builds a new string and searches only the source, so inserted text is not scanned again; that
// lets "\n" become "\r\n" without looping. `from` must not be empty, or `start` would stop
// advancing.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// One operation; the failure message without the partial note.
std::expected<Json, std::string> apply_op(const PatchOp& op, const ToolContext& ctx) {
  auto path = resolve_work_path(op.path, ctx);
  if (!path) return std::unexpected(path.error());
  // No operation changes a git directory while a git call judges or reads it.
  auto pass = repo_write_pass({*path});
  // The pass stays in scope until the function returns, so it spans the whole read, change and
  // write of an update.
  if (!pass) return std::unexpected(op.path + ": " + pass.error());
  Json change = Json::object();
  switch (op.kind) {
    case PatchOp::Kind::Add: {
      if (path->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);  // a failure shows in the write
      }
      if (auto written = write_file_atomic(*path, base::as_bytes(op.content)); !written)
        return std::unexpected("写 " + op.path + " 失败 " + written.error().message);
      change["op"] = "add";
      change["path"] = op.path;
      return change;
    }
    case PatchOp::Kind::Delete: {
      // unlink fails on a missing file, so a second delete of the same path in one patch ends the
      // run.
      if (::unlink(path->c_str()) != 0)
        return std::unexpected("删 " + op.path + " 失败 " + base::os_error_text(errno));
      change["op"] = "delete";
      change["path"] = op.path;
      return change;
    }
    case PatchOp::Kind::Update: {
      auto text = read_text_file(*path);
      if (!text) return std::unexpected("读 " + op.path + " 失败 " + text.error());
      // Patch lines have lost their '\r' in split_lines, so the file is matched in LF form. One
      // "\r\n" anywhere marks the whole file as CRLF: "a\r\nb\n" is written back with "\r\n" after
      // both lines.
      const bool crlf = text->find("\r\n") != std::string::npos;
      if (crlf) replace_all(*text, "\r\n", "\n");
      // Each hunk searches the text as the earlier hunks left it, so its context must match that
      // state, and uniqueness is judged there too.
      for (std::size_t i = 0; i < op.hunks.size(); ++i) {
        if (auto applied = apply_hunk(*text, op.hunks[i], i + 1); !applied)
          return std::unexpected(op.path + ": " + applied.error());
      }
      // Relies on the earlier conversion having removed the "\r\n" pairs; otherwise they would
      // turn into "\r\r\n".
      if (crlf) replace_all(*text, "\n", "\r\n");
      if (auto written = write_file_atomic(*path, base::as_bytes(*text)); !written)
        return std::unexpected("写 " + op.path + " 失败 " + written.error().message);
      change["op"] = "update";
      change["path"] = op.path;
      change["hunks"] = op.hunks.size();
      return change;
    }
  }
  return std::unexpected(std::string("补丁为空或格式不可识别"));
}

}  // namespace apply_patch_detail

namespace apd = apply_patch_detail;

// `i` moves from marker to marker. Text before the first marker is skipped, the Begin line is
// optional, and a section takes its body up to the next marker. Unknown markers and stray lines
// are passed over.
std::expected<std::vector<PatchOp>, std::string> parse_patch(std::string_view text) {
  const auto lines = apd::split_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && !apd::is_marker(lines[i])) ++i;
  if (i < lines.size() && apd::trim(lines[i]) == "*** Begin Patch") ++i;
  std::vector<PatchOp> ops;
  // Gives the index just past the body, or the line count when no marker follows, so the last
  // section also ends properly without an End line.
  const auto body_end = [&](std::size_t from) {
    while (from < lines.size() && !apd::is_marker(lines[from])) ++from;
    return from;
  };
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    if (apd::trim(line) == "*** End Patch") break;
    if (line.starts_with(apd::kAdd)) {
      PatchOp op;
      op.kind = PatchOp::Kind::Add;
      op.path = std::string(apd::trim(line.substr(apd::kAdd.size())));
      const std::size_t end = body_end(i + 1);
      for (std::size_t k = i + 1; k < end; ++k) {
        std::string_view body = lines[k];
        // Only one '+' is removed, so "++x" yields "+x"; a line without one is taken as it stands.
        if (body.starts_with('+')) body.remove_prefix(1);
        // The test is on the position, not on empty content, so leading blank lines survive: "+"
        // then "+a" gives "\na".
        if (k > i + 1) op.content += '\n';
        op.content += body;
      }
      ops.push_back(std::move(op));
      i = end;
    } else if (line.starts_with(apd::kDelete)) {
      PatchOp op;
      op.kind = PatchOp::Kind::Delete;
      op.path = std::string(apd::trim(line.substr(apd::kDelete.size())));
      ops.push_back(std::move(op));
      ++i;
    } else if (line.starts_with(apd::kUpdate)) {
      PatchOp op;
      op.kind = PatchOp::Kind::Update;
      const std::string_view written = line.substr(apd::kUpdate.size());
      op.path = std::string(apd::trim(written));
      const std::size_t end = body_end(i + 1);
      PatchHunk hunk;
      // Stores the hunk collected so far and starts a fresh one. An empty hunk is dropped, so an
      // "@@" on the first body line adds nothing.
      const auto close = [&] {
        if (!hunk.old_lines.empty() || !hunk.new_lines.empty()) op.hunks.push_back(std::move(hunk));
        hunk = PatchHunk{};
      };
      for (std::size_t k = i + 1; k < end; ++k) {
        const std::string_view body = lines[k];
        // An empty line counts as blank context, like a line holding one space, so it is part of
        // what must be found in the file.
        if (body.empty()) {
          hunk.old_lines.emplace_back();
          hunk.new_lines.emplace_back();
        } else if (body.starts_with("@@")) {
          // Text after "@@" is not read; the line only separates hunks.
          close();
        } else if (body.front() == ' ') {
          hunk.old_lines.emplace_back(body.substr(1));
          hunk.new_lines.emplace_back(body.substr(1));
        } else if (body.front() == '-') {
          hunk.old_lines.emplace_back(body.substr(1));
        } else if (body.front() == '+') {
          hunk.new_lines.emplace_back(body.substr(1));
        }
      }
      close();
      // One update without a hunk rejects the whole patch, including the operations already
      // parsed.
      if (op.hunks.empty()) return std::unexpected("Update File " + std::string(written) + " 无有效 hunk");
      ops.push_back(std::move(op));
      i = end;
    } else {
      ++i;
    }
  }
  if (ops.empty()) return std::unexpected(std::string("补丁为空或格式不可识别"));
  return ops;
}

ToolSpec ApplyPatchTool::spec() const {
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] =
      Json{{"patch", {{"type", "string"}, {"description", "*** Begin Patch ... *** End Patch 文本"}}}};
  params["required"] = Json::array({"patch"});
  ToolTraits traits;
  traits.capability = "fs:write";
  traits.memory_gate = true;
  traits.approval = ApprovalMode::OnRequest;
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("apply_patch",
                        "应用 Codex 风格补丁包（Add/Update/Delete File，含 hunk），一次可改多文件"),
          std::move(params)),
      std::move(traits));
}

// The paths are as written, not resolved, and repeat when two operations name the same file.
std::vector<std::string> ApplyPatchTool::write_paths(const Json& args) const {
  const std::string* patch = text_arg(args, "patch");
  if (!patch) return {};
  auto ops = parse_patch(*patch);
  if (!ops) return {};
  std::vector<std::string> paths;
  for (const auto& op : *ops) paths.push_back(op.path);
  return paths;
}

namespace apply_patch_detail {

// The operations of the call's patch, or the refusal: nothing is touched before they are known.
std::expected<std::vector<PatchOp>, ToolOutput> patch_ops(const Json& args) {
  const std::string* patch = text_arg(args, "patch");
  if (!patch) return std::unexpected(json_error("apply_patch: 'patch' is required"));
  auto ops = parse_patch(*patch);
  if (!ops) return std::unexpected(json_error("apply_patch: " + ops.error()));
  // A path holding a NUL is refused before any operation runs: none of the patch lands when one
  // of its files cannot be named.
  for (const PatchOp& op : *ops)
    if (op.path.find('\0') != std::string::npos)
      return std::unexpected(json_error(std::string("apply_patch: ") + kNulPathError));
  return std::move(*ops);
}

}  // namespace apply_patch_detail

ToolOutput apply_patch(const Json& args, const ToolContext& ctx) {
  auto ops = apd::patch_ops(args);
  if (!ops) return std::move(ops.error());
  std::vector<Json> changed;
  // Stops at the first failure: if the second of three operations fails, the third is not tried
  // and the message names the first one's path.
  for (const auto& op : *ops) {
    auto change = apd::apply_op(op, ctx);
    if (!change) return json_error("apply_patch: " + change.error() + apd::partial_note(changed));
    changed.push_back(std::move(*change));
  }
  Json out = Json::object();
  // Taken before the move below, which leaves `changed` without a dependable size.
  const std::size_t count = changed.size();
  out["changed"] = Json(std::move(changed));
  out["count"] = count;
  return ToolOutput{std::move(out), true};
}

boost::asio::awaitable<ToolCallResult> ApplyPatchTool::call(Json args, const ToolContext& ctx) {
  co_return apply_patch(args, ctx);
}

boost::asio::awaitable<std::optional<ToolOutput>> ApplyPatchTool::refusal_before_approval(
    const Json& args, const ToolContext&) {
  // Only parses and checks, and keeps no result; the call itself parses the patch again.
  co_return refusal_of(apd::patch_ops(args));
}

}  // namespace agent
