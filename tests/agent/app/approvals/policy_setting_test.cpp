// The approval policy word that the workbench sends, and the error text for a word that is not one.
#include <gtest/gtest.h>

#include "agent/app/approvals/policy_setting.hpp"

namespace agent::app::policy_setting_test {
namespace {

// Both setting names end their refusals with this text, so changing the order or spelling of the
// words breaks each refused case below.
const std::string kReader = "expected one of `never`, `on-request`, `unless-trusted`, `auto`, `full`";

TEST(PolicySetting, TheFiveWordsExactlyAndTheErrorText) {
  struct Case {
    std::string setting;
    std::string value;
    std::expected<ApprovalPolicy, std::string> expected;
  };
  // Builds the approval refusal around the word exactly as sent: " auto" must come back as unknown
  // variant ` auto`, with its blank.
  const auto refused = [](std::string_view list, std::string_view word) {
    return std::unexpected("approval 无效（合法值：" + std::string(list) + "）：unknown variant `" +
                           std::string(word) + "`, " + kReader);
  };
  const std::string kWords = "never|on-request|unless-trusted|auto|full";
  // Matching is exact: a capital letter, an underscore, a leading blank and an empty word are each
  // refused, with no trimming or folding. The sandbox row shows that a name other than approval
  // gets "unknown" in place of the word list.
  const std::vector<Case> cases = {
      {"approval", "never", ApprovalPolicy::Never},
      {"approval", "on-request", ApprovalPolicy::OnRequest},
      {"approval", "unless-trusted", ApprovalPolicy::UnlessTrusted},
      {"approval", "auto", ApprovalPolicy::Auto},
      {"approval", "full", ApprovalPolicy::Full},
      {"approval", "On-request", refused(kWords, "On-request")},
      {"approval", "on_request", refused(kWords, "on_request")},
      {"approval", " auto", refused(kWords, " auto")},
      {"approval", "", refused(kWords, "")},
      {"approval", "always", refused(kWords, "always")},
      {"sandbox", "always",
       std::unexpected("sandbox 无效（合法值：unknown）：unknown variant `always`, " + kReader)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " = '" + c.value + "'");
    EXPECT_EQ(parse_policy_setting(c.setting, c.value), c.expected);
  }
  // A valid word is accepted under the other name too.
  EXPECT_EQ(parse_policy_setting("sandbox", "full"), ApprovalPolicy::Full)
      << "the name only shapes the error";
}

}  // namespace
}  // namespace agent::app::policy_setting_test
