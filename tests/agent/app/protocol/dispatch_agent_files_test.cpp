// Through the application as the host builds it: a failed write of the hooks reads as its cause
// alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_agent_files_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// A hooks file that cannot be written is the system's failure: its cause, with no English kind
// before it and no number after a full disk's Chinese cause.
TEST(DispatchAgentFiles, AHooksFileThatCannotBeWrittenReadsAsItsCause) {
  DispatchRig rig;
  std::error_code ec;
  fs::remove_all(rig.root() / "config" / "hooks.json", ec);
  fs::create_directories(rig.root() / "config" / "hooks.json" / "inside");
  const Json reply = DispatchRig::parse(rig.request(R"({"cmd":"hooks_save","hooks":[]})"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["code"], "io_error") << reply.dump();
  const std::string message = reply["error"]["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("写 hooks.json 失败：")) << message;
}

}  // namespace
}  // namespace agent::app::dispatch_agent_files_test
