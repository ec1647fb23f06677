// Tool guards: each looks at one prepared tool call and allows it, refuses it, or asks that it go
// through approval. The five built-in guards, the permission source of the auth guard, the
// process-wide memory write gate and the lexical path normalisation the write guards use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/policy_enums.hpp"
#include "agent/core/tool_definition.hpp"
#include "agent/core/turn_scope.hpp"

namespace agent {

struct GuardContext {
  ToolCall call;
  ToolSpec spec;
  CallerIdentity identity;
  std::vector<std::filesystem::path> roots;  // the first is the working directory
  std::optional<Json> output;                // the result's value, in the post-execute phase
  GuardPhase phase = GuardPhase::PreExecute;
  TurnScope scope;                       // the turn's ambient values (plan mode)
  std::vector<std::string> write_paths;  // the tool's own write targets of the call (Tool::write_paths)
};

class Guard {
 public:
  virtual ~Guard() = default;
  virtual std::string name() const = 0;
  virtual std::vector<GuardPhase> phases() const = 0;
  virtual GuardDecision check(const GuardContext& ctx) const = 0;
};

// An ordered list of guards; `add` appends and gives the list back.
struct GuardList {
  std::vector<std::shared_ptr<Guard>> guards;
  GuardList& add(std::shared_ptr<Guard> guard) {
    guards.push_back(std::move(guard));
    return *this;
  }
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual bool has_permission(const CallerIdentity& identity, std::string_view capability) const = 0;
};

std::shared_ptr<Authorizer> allow_all_authorizer();

// Accepts the paths of memory files; the application installs one.
class MemoryWriteGate {
 public:
  virtual ~MemoryWriteGate() = default;
  virtual bool allows(std::string_view path) const = 0;
  // The same for a call that runs in the work roots `roots` (those of its session's workspace):
  // as allows, unless the gate tells one project's entries from another's.
  virtual bool allows_in(std::string_view path, const std::vector<std::filesystem::path>& roots) const {
    (void)roots;
    return allows(path);
  }
};

// Replaces the process-wide gate (null removes it).
void set_memory_write_gate(std::shared_ptr<MemoryWriteGate> gate);
// True when the tool is gated, has path arguments and the installed gate accepts one of them.
// With `roots`, the gate is asked for a call running there (MemoryWriteGate::allows_in).
bool memory_write_allowed(const ToolCall& call, const ToolSpec& spec,
                          const std::vector<std::filesystem::path>& roots = {});

// The policy that decides a call the guards put to approval: `policy`, except that the automatic
// policy approves no write into the application's own places (app_places.hpp), which it refuses
// as the never policy does; a card is the only way such a write goes through.
ApprovalPolicy app_place_policy(ApprovalPolicy policy, const GuardContext& ctx);

// Lexical: "." dropped, ".." removes the last kept component but never the root.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Tells, for a place a call would write, what runs what is there later without a card (a trusted
// workspace hook's script, a file under a workspace's `.agents`): the text the card says; nothing for
// a place nothing runs. The application installs one.
class RunFileOwners {
 public:
  virtual ~RunFileOwners() = default;
  virtual std::optional<std::string> runner_of(const std::filesystem::path& place) const = 0;
};

std::shared_ptr<Guard> auth_guard(std::shared_ptr<Authorizer> authorizer);
// A write to a place `owners` names goes to the user under every policy but `never`
// (GuardDecision::need_user_approval), the card naming what runs it.
std::shared_ptr<Guard> run_file_guard(std::shared_ptr<const RunFileOwners> owners);
std::shared_ptr<Guard> plan_mode_guard();
std::shared_ptr<Guard> high_risk_guard();
std::shared_ptr<Guard> workspace_write_guard();
std::shared_ptr<Guard> approval_guard();

// The built-in list, in its order: auth, plan_mode, high_risk, workspace_write, approval.
GuardList builtin_guards(std::shared_ptr<Authorizer> authorizer);

}  // namespace agent
