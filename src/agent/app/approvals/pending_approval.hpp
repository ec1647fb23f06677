// The description of a tool call that waits for the user's approval, as listed to the workbench.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"

namespace agent::app {

// {"call_id","session_id","tool","reason","summary"} and "group" last, only when there is one.
struct PendingApprovalInfo {
  std::string call_id;
  std::string session_id;
  std::string tool;
  std::string reason;
  std::string summary;
  std::optional<std::string> group;
  std::string full;  // the call's whole text when the summary is cut (see approval_texts)
  // Where the drawing's codes and notices stand in summary, full and reason (base::marks_value).
  base::Json summary_marks = nullptr;
  base::Json full_marks = nullptr;
  base::Json reason_marks = nullptr;

  bool operator==(const PendingApprovalInfo&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<PendingApprovalInfo>);

base::Json pending_approval_value(const PendingApprovalInfo& info);

// The listing of one session's waiting calls: an array, one object per record, in the given order.
base::Json pending_approvals_value(const std::vector<PendingApprovalInfo>& infos);

}  // namespace agent::app
