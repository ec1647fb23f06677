#include "agent/app/approvals/pending_approval.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<PendingApprovalInfo>) {
  static const json::RecordSpec spec = json::record<PendingApprovalInfo>(
      "PendingApprovalInfo",
      {
          json::field("call_id", &PendingApprovalInfo::call_id),
          json::field("session_id", &PendingApprovalInfo::session_id),
          json::field("tool", &PendingApprovalInfo::tool),
          json::field("reason", &PendingApprovalInfo::reason),
          json::field("summary", &PendingApprovalInfo::summary),
          json::field("group", &PendingApprovalInfo::group).omit_if_default(),
          json::field("full", &PendingApprovalInfo::full).defaulted().omit_if_default(),
          json::field("summary_marks", &PendingApprovalInfo::summary_marks).defaulted().omit_if_default(),
          json::field("full_marks", &PendingApprovalInfo::full_marks).defaulted().omit_if_default(),
          json::field("reason_marks", &PendingApprovalInfo::reason_marks).defaulted().omit_if_default(),
      });
  return spec;
}

base::Json pending_approval_value(const PendingApprovalInfo& info) { return json::to_value(info); }

base::Json pending_approvals_value(const std::vector<PendingApprovalInfo>& infos) {
  return json::to_value(infos);
}

}  // namespace agent::app
