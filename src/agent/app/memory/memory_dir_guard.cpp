/*
 * Confines file tool calls to one directory and reduces a tool registry to a fixed list of names.
 * The guard resolves the directory once, at construction, and then judges a call before it
 * executes: first the path members of its input, then the write paths in the context. The first
 * path found outside ends the check with a denial.
 */
#include "agent/app/memory/memory_dir_guard.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/app/memory/memory_store.hpp"

namespace agent::app {

namespace memory_dir_guard_detail {

namespace fs = std::filesystem;

class MemoryDirGuard final : public Guard {
 public:
  explicit MemoryDirGuard(fs::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    canonical_dir_ = fs::weakly_canonical(dir_, ec);
    if (ec) canonical_dir_.clear();
  }

  std::string name() const override { return "memory_dir"; }
  std::vector<GuardPhase> phases() const override { return {GuardPhase::PreExecute}; }

  GuardDecision check(const GuardContext& ctx) const override {
    const Json& input = ctx.call.input;
    if (input.is_object()) {
      // "path" is checked even when the tool's traits do not list it as a path parameter.
      if (auto refused = check_member(input, "path")) return *refused;
      for (const auto& param : ctx.spec.traits.path_params) {
        if (auto refused = check_member(input, param)) return *refused;
      }
    }
    for (const auto& path : ctx.write_paths) {
      if (!inside(path)) return refusal(path);
    }
    return GuardDecision::allow();
  }

 private:
  // A member that is not a string is left to the tool, which refuses it itself.
  std::optional<GuardDecision> check_member(const Json& input, const std::string& name) const {
    const auto it = input.find(name);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (!inside(text)) return refusal(text);
    return std::nullopt;
  }

  bool inside(const std::string& text) const {
    // An unresolved directory refuses every path that is checked, as does a path with an embedded
    // NUL.
    if (canonical_dir_.empty() || text.find('\0') != std::string::npos) return false;
    const fs::path given(text);
    std::error_code ec;
    // Resolving comes before the comparison so that ".." and existing links are followed: with the
    // directory /d/mem, "../x.md" becomes /d/x.md and is refused, while "a.md" becomes
    // /d/mem/a.md.
    const fs::path resolved = fs::weakly_canonical(given.is_absolute() ? given : dir_ / given, ec);
    if (ec) return false;
    return path_below(resolved, canonical_dir_).has_value();
  }

  static GuardDecision refusal(const std::string& text) {
    return GuardDecision::deny("记忆抽取只能访问记忆目录，路径「" + text + "」在记忆目录之外");
  }

  fs::path dir_;
  fs::path canonical_dir_;  // empty when the directory could not be resolved: everything is refused
};

}  // namespace memory_dir_guard_detail

std::shared_ptr<Guard> memory_dir_guard(const std::filesystem::path& memory_dir) {
  return std::make_shared<memory_dir_guard_detail::MemoryDirGuard>(memory_dir);
}

ToolRegistry extraction_tools(const ToolRegistry& from) {
  ToolRegistry out;
  for (std::string_view name : kExtractionToolNames) {
    // A name the source registry lacks is passed over, so the result can hold fewer tools than the
    // list.
    if (auto tool = from.get_tool(name)) out.register_tool(std::move(tool));
  }
  return out;
}

}  // namespace agent::app
