// The built application's fs_write on a read-only file system says so in the user's words: no
// system English and no error number, for the file and for a folder it would make.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "base/os_error.hpp"
#include "support/full_disk.hpp"

namespace agent::app::dispatch_read_only_disk_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

TEST(DispatchReadOnlyDisk, AWriteRefusedByAReadOnlyDiskIsSaidInChinese) {
  DispatchRig rig;
  const fs::path work = rig.root().parent_path() / "ro-work";
  test_support::SmallFileSystem disk(work / "ro", std::size_t{1} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  ASSERT_TRUE(disk.make_read_only());
  const auto tool = rig.app->agent->tools().get_tool("fs_write");
  ASSERT_TRUE(tool);
  for (const char* path : {"ro/a.txt", "ro/sub/a.txt"}) {
    SCOPED_TRACE(path);
    ToolContext ctx;
    ctx.roots = {work};
    auto done =
        boost::asio::co_spawn(rig.runtime.executor(), tool->call(Json{{"path", path}, {"content", "x"}}, ctx),
                              boost::asio::use_future)
            .get();
    ASSERT_TRUE(done);
    const std::string error = done->value.value("error", "");
    EXPECT_TRUE(error.starts_with("fs_write: ")) << error;
    EXPECT_NE(error.find(base::kReadOnlyDiskText), std::string::npos) << error;
    EXPECT_EQ(error.find("Read-only"), std::string::npos) << error;
    EXPECT_EQ(error.find("os error"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace agent::app::dispatch_read_only_disk_test
