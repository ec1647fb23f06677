/*
 * Decides whether a prepared tool call may run, needs approval or is refused. Each guard judges
 * one GuardContext and keeps no state between calls. The write guards join a relative path to the
 * first root and look both at its spelling and at where links lead. A process-wide memory write
 * gate, kept behind a shared mutex, can exempt a call from the plan-mode, workspace and run-file
 * guards. app_place_policy uses the same path tests to tighten the approval policy.
 */
#include "agent/core/guards.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "agent/core/app_places.hpp"
#include "agent/core/approval_text.hpp"

namespace agent {

namespace guards_detail {

namespace fs = std::filesystem;

// Ignores both arguments, so an auth guard built on it lets every capability through.
struct AllowAll final : Authorizer {
  bool has_permission(const CallerIdentity&, std::string_view) const override { return true; }
};

// The lock covers the pointer only; calls into the gate itself are made after it is released.
struct GateSlot {
  std::shared_mutex memory_write_gate_lock;
  std::shared_ptr<MemoryWriteGate> gate;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
GateSlot& gate_slot() {
  static GateSlot slot;
  return slot;
}

std::string quoted_name(const ToolSpec& spec) { return "工具「" + spec.name + "」"; }

// A string argument of the call, or null.
const std::string* string_arg(const ToolCall& call, const std::string& name) {
  // Absent and non-string arguments both give null. The pointer reaches into the call's input, so
  // it holds only while the call is alive and unchanged.
  if (!call.input.is_object()) return nullptr;
  const auto it = call.input.find(name);
  if (it == call.input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// `path` lies at or below `root`, compared component by component.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  // Comparing whole components keeps "/work/app2" out of "/work/app", which a plain text prefix
  // would let in. The root itself counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& root) { return starts_with_components(path, root); });
}

// Where the path leads once symbolic links are followed; absent when that cannot be told.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  // Resolves the part of the path that exists and appends the rest, so the target of a new file
  // can be judged before the file is created.
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Inside a root both by its text and by where it leads: a symbolic link below a root that points
// elsewhere takes a write out of the workspace. The joined path is resolved as the system will
// resolve it (links first, then ".."), not in its normalised form.
bool write_inside(const std::string& arg, const std::vector<fs::path>& roots) {
  // With no roots nothing is inside; the return also protects the front() call below.
  if (roots.empty()) return false;
  const fs::path raw(arg);
  const fs::path joined = raw.is_absolute() ? raw : roots.front() / raw;
  std::vector<fs::path> normal_roots;
  for (const auto& root : roots) normal_roots.push_back(normalize_path(root));
  // The spelling is tested first. With root /w, "../etc/x" joins to /w/../etc/x, normalises to
  // /etc/x and fails here before any link is followed.
  if (!inside_any(normalize_path(joined), normal_roots)) return false;
  const auto real = resolved(joined);
  // A path that cannot be resolved counts as outside, so the write goes to approval.
  if (!real) return false;
  // The roots are resolved as well, because a root may itself be a link: if /w leads to /data/w,
  // the target /data/w/a has to be compared with /data/w. A root that cannot be resolved is left
  // out.
  std::vector<fs::path> real_roots;
  for (const auto& root : normal_roots) {
    if (auto r = resolved(root)) real_roots.push_back(std::move(*r));
  }
  return inside_any(*real, real_roots);
}

// Shared base of the guards here, which all run before the tool does.
class PreExecuteGuard : public Guard {
 public:
  std::vector<GuardPhase> phases() const override { return {GuardPhase::PreExecute}; }
};

class AuthGuard final : public PreExecuteGuard {
 public:
  explicit AuthGuard(std::shared_ptr<Authorizer> authorizer) : authorizer_(std::move(authorizer)) {}
  std::string name() const override { return "auth"; }
  GuardDecision check(const GuardContext& ctx) const override {
    const auto& capability = ctx.spec.traits.capability;
    // A tool that names no capability passes without the authorizer being asked; for the others
    // the authorizer must not be null.
    if (!capability || authorizer_->has_permission(ctx.identity, *capability)) return GuardDecision::allow();
    return GuardDecision::deny("用户「" + ctx.identity.user + "」缺少权限「" + *capability + "」");
  }

 private:
  std::shared_ptr<Authorizer> authorizer_;
};

// The names plan mode lets through; another tool is refused there unless the memory gate accepts
// its path. A new entry needs the array size raised too, or the code does not compile.
constexpr std::array<std::string_view, 17> kPlanModeTools = {
    "lsp",       "add",        "grep",        "glob",         "task",         "echo",
    "clock",     "fs_read",    "repo_map",    "doc_read",     "ask_user",     "web_fetch",
    "exit_plan", "web_search", "update_plan", "browser_read", "data_describe"};

class PlanModeGuard final : public PreExecuteGuard {
 public:
  std::string name() const override { return "plan_mode"; }
  GuardDecision check(const GuardContext& ctx) const override {
    // Outside plan mode this guard has no say. The gate comes before the name list, so accepted
    // memory writes still work while planning.
    if (!in_plan_mode(ctx.scope) || memory_write_allowed(ctx.call, ctx.spec, ctx.roots))
      return GuardDecision::allow();
    if (std::ranges::find(kPlanModeTools, ctx.spec.name) != kPlanModeTools.end())
      return GuardDecision::allow();
    return GuardDecision::deny("计划模式：" + quoted_name(ctx.spec) +
                               "被拒（只读档）。完成调研后调用 exit_plan 提交计划请求用户批准");
  }
};

class HighRiskGuard final : public PreExecuteGuard {
 public:
  std::string name() const override { return "high_risk"; }
  GuardDecision check(const GuardContext& ctx) const override {
    // Only the tool's trait counts; the arguments make no difference.
    if (!ctx.spec.traits.high_risk) return GuardDecision::allow();
    return GuardDecision::need_approval(quoted_name(ctx.spec) + "属于高危操作，需要人工审批");
  }
};

// The path as the model wrote it and, when its spelling says otherwise (a link on the way, ".."),
// where the write lands: a relative path joined to the first root, as the tools join it.
GuardDecision outside_approval(const ToolSpec& spec, const std::string& path,
                               const std::vector<fs::path>& roots) {
  std::string reason = quoted_name(spec) + "写入工作目录之外的路径「" + path + "」，需要人工审批";
  const fs::path raw(path);
  // The landing place is worked out only when the path can be joined. An empty path, one with a
  // NUL character, or a relative one without a root gets the plain reason.
  if (!path.empty() && path.find('\0') == std::string::npos && (raw.is_absolute() || !roots.empty())) {
    const fs::path joined = raw.is_absolute() ? raw : roots.front() / raw;
    std::string lands = walked_path(joined.string());
    // Drops a trailing slash the caller did not write, so that "/a/b" is not reported as landing
    // at "/a/b/". The size test keeps "/" itself whole.
    if (lands.size() > 1 && lands.back() == '/' && path.back() != '/') lands.pop_back();
    if (lands != path) reason += "（实际写到：" + lands + "）";
  }
  return GuardDecision::need_approval(std::move(reason));
}

// A write into the application's own folders counts as one outside every work root, whichever
// root holds them, and its card says which setting it changes; a secret store is no target at all.
std::optional<GuardDecision> app_place_decision(const ToolSpec& spec, const std::string& path,
                                                const std::vector<fs::path>& roots) {
  // An empty optional means no decision from this function, and the caller goes on with its
  // ordinary inside-the-roots check.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path raw(path);
  if (!raw.is_absolute() && roots.empty()) return std::nullopt;
  const fs::path joined = raw.is_absolute() ? raw : roots.front() / raw;
  auto hit = app_place_hit(joined, roots);
  if (!hit) return std::nullopt;
  // A secret store is refused before any approval text is built, so no card can offer it.
  if (hit->secret) return GuardDecision::deny(quoted_name(spec) + "被拒：" + hit->words);
  GuardDecision outside = outside_approval(spec, path, roots);
  return GuardDecision::need_approval(outside.reason() + "。" + hit->words);
}

// Whether one of the call's write targets lies in a place of the application's.
bool writes_app_place(const GuardContext& ctx) {
  // A refusal counts as a hit just as an approval request does, since both mean the target is an
  // application place.
  const auto lands_there = [&](const std::string& path) {
    return app_place_decision(ctx.spec, path, ctx.roots).has_value();
  };
  for (const auto& param : ctx.spec.traits.path_params)
    if (const std::string* arg = string_arg(ctx.call, param); arg && lands_there(*arg)) return true;
  return std::ranges::any_of(ctx.write_paths, lands_there);
}

class WorkspaceWriteGuard final : public PreExecuteGuard {
 public:
  std::string name() const override { return "workspace_write"; }
  // The checks run in a fixed order: memory gate, write mode, path arguments, then the tool's own
  // write targets. The first one that objects decides.
  GuardDecision check(const GuardContext& ctx) const override {
    const ToolTraits& traits = ctx.spec.traits;
    if (memory_write_allowed(ctx.call, ctx.spec, ctx.roots)) return GuardDecision::allow();
    if (traits.write_mode_param) {
      // A missing mode, or one not listed as writing, does not end the check; the path tests below
      // still apply.
      if (const std::string* mode = string_arg(ctx.call, *traits.write_mode_param);
          mode && std::ranges::find(traits.write_modes, *mode) != traits.write_modes.end()) {
        // The summary of an approval is cut short; the arguments that decide what the write does
        // are shown here in full.
        std::string reason = quoted_name(ctx.spec) + "的「" + *mode + "」为写操作，需要人工审批";
        // More than one member means there is something besides the mode to show. Invalid UTF-8 is
        // replaced in the dump, which would otherwise throw.
        if (ctx.call.input.size() > 1)
          reason += "，参数：" + ctx.call.input.dump(-1, ' ', false, Json::error_handler_t::replace);
        return GuardDecision::need_approval(std::move(reason));
      }
    }
    for (const auto& param : traits.path_params) {
      const std::string* arg = string_arg(ctx.call, param);
      if (!arg) continue;
      // This must come before write_inside: an application folder may lie inside a work root,
      // where the ordinary test would accept it.
      if (auto decision = app_place_decision(ctx.spec, *arg, ctx.roots)) return std::move(*decision);
      if (!write_inside(*arg, ctx.roots)) return outside_approval(ctx.spec, *arg, ctx.roots);
    }
    for (const auto& path : ctx.write_paths) {
      if (auto decision = app_place_decision(ctx.spec, path, ctx.roots)) return std::move(*decision);
      if (!write_inside(path, ctx.roots)) return outside_approval(ctx.spec, path, ctx.roots);
    }
    return GuardDecision::allow();
  }
};

class RunFileGuard final : public PreExecuteGuard {
 public:
  explicit RunFileGuard(std::shared_ptr<const RunFileOwners> owners) : owners_(std::move(owners)) {}
  std::string name() const override { return "run_file"; }
  GuardDecision check(const GuardContext& ctx) const override {
    // Without owners the guard is switched off.
    if (!owners_ || memory_write_allowed(ctx.call, ctx.spec)) return GuardDecision::allow();
    std::vector<std::string> targets;
    for (const auto& param : ctx.spec.traits.path_params)
      if (const std::string* arg = string_arg(ctx.call, param)) targets.push_back(*arg);
    targets.insert(targets.end(), ctx.write_paths.begin(), ctx.write_paths.end());
    for (const std::string& target : targets) {
      if (target.empty() || target.find('\0') != std::string::npos) continue;
      const fs::path raw(target);
      if (!raw.is_absolute() && ctx.roots.empty()) continue;
      const fs::path joined = raw.is_absolute() ? raw : ctx.roots.front() / raw;
      // Both where the spelling points and where the links on the way lead.
      std::vector<fs::path> places{normalize_path(joined)};
      // The resolved place is added only when it differs from the spelling, so the owners are not
      // asked twice about one path.
      if (auto real = resolved(joined); real && *real != places.front()) places.push_back(std::move(*real));
      for (const fs::path& place : places) {
        if (auto runner = owners_->runner_of(place))
          return GuardDecision::need_user_approval(quoted_name(ctx.spec) + "写入「" + target + "」：" +
                                                   *runner + "；改动后它会照新内容运行，须由你本人确认");
      }
    }
    return GuardDecision::allow();
  }

 private:
  std::shared_ptr<const RunFileOwners> owners_;
};

class ApprovalGuard final : public PreExecuteGuard {
 public:
  std::string name() const override { return "approval"; }
  GuardDecision check(const GuardContext& ctx) const override {
    // Every mode other than Never leads to an approval request.
    if (ctx.spec.traits.approval == ApprovalMode::Never) return GuardDecision::allow();
    return GuardDecision::need_approval(quoted_name(ctx.spec) + "需要人工审批");
  }
};

}  // namespace guards_detail

namespace gd = guards_detail;

std::shared_ptr<Authorizer> allow_all_authorizer() { return std::make_shared<gd::AllowAll>(); }

void set_memory_write_gate(std::shared_ptr<MemoryWriteGate> gate) {
  auto& slot = gd::gate_slot();
  std::unique_lock lock(slot.memory_write_gate_lock);
  // After the swap the parameter holds the old gate and drops it at return. A gate destructor that
  // called back into this function would otherwise deadlock.
  std::swap(slot.gate, gate);
  lock.unlock();  // the previous gate is released outside the lock
}

bool memory_write_allowed(const ToolCall& call, const ToolSpec& spec,
                          const std::vector<std::filesystem::path>& roots) {
  if (!spec.traits.memory_gate || spec.traits.path_params.empty()) return false;
  std::shared_ptr<MemoryWriteGate> gate;
  {
    auto& slot = gd::gate_slot();
    std::shared_lock lock(slot.memory_write_gate_lock);
    // The copy keeps the gate alive through the calls below, even if another thread replaces it
    // meanwhile.
    gate = slot.gate;
  }
  if (!gate) return false;
  for (const auto& param : spec.traits.path_params) {
    if (const std::string* arg = gd::string_arg(call, param);
        arg && (roots.empty() ? gate->allows(*arg) : gate->allows_in(*arg, roots)))
      return true;
  }
  return false;
}

ApprovalPolicy app_place_policy(ApprovalPolicy policy, const GuardContext& ctx) {
  // Only Auto is ever changed. A write into an application place turns it into Never, unless the
  // memory gate accepts the call, in which case Auto stands.
  if (policy != ApprovalPolicy::Auto || memory_write_allowed(ctx.call, ctx.spec, ctx.roots)) return policy;
  return gd::writes_app_place(ctx) ? ApprovalPolicy::Never : policy;
}

std::shared_ptr<Guard> auth_guard(std::shared_ptr<Authorizer> authorizer) {
  return std::make_shared<gd::AuthGuard>(std::move(authorizer));
}
std::shared_ptr<Guard> run_file_guard(std::shared_ptr<const RunFileOwners> owners) {
  return std::make_shared<gd::RunFileGuard>(std::move(owners));
}
std::shared_ptr<Guard> plan_mode_guard() { return std::make_shared<gd::PlanModeGuard>(); }
std::shared_ptr<Guard> high_risk_guard() { return std::make_shared<gd::HighRiskGuard>(); }
std::shared_ptr<Guard> workspace_write_guard() { return std::make_shared<gd::WorkspaceWriteGuard>(); }
std::shared_ptr<Guard> approval_guard() { return std::make_shared<gd::ApprovalGuard>(); }

// run_file_guard is not part of this list; a caller who wants it adds it with its own owners.
GuardList builtin_guards(std::shared_ptr<Authorizer> authorizer) {
  GuardList list;
  list.add(auth_guard(std::move(authorizer)))
      .add(plan_mode_guard())
      .add(high_risk_guard())
      .add(workspace_write_guard())
      .add(approval_guard());
  return list;
}

}  // namespace agent
