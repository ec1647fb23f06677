// What the update server and the updater's own files hand the updater is read within the strict
// reader's nesting budget and, for the manifest, within its byte cap: a hostile answer or file is
// refused with its text, and the next good check works.
#include <gtest/gtest.h>

#include "app/updater/update_check.hpp"
#include "app/updater/update_download.hpp"
#include "app/updater/update_install.hpp"
#include "app/updater/update_manifest.hpp"
#include "app/updater/update_report.hpp"
#include "app/updater/update_run.hpp"
#include "app/updater/update_state.hpp"
#include "updater_rig.hpp"

namespace updater_test {
namespace outside_input_cases {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"version":"1.1.0","notes":{"a":{"a":…}}}: deep inside a member the manifest reads.
std::string nested_manifest(std::size_t depth) {
  std::string out = R"({"version":"1.1.0","notes":)";
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  out += "0" + std::string(depth, '}') + "}";
  return out;
}

// A valid manifest offering 1.1.0, padded by its notes to exactly `length` bytes.
std::string manifest_of_length(const std::string& package_url, std::size_t length) {
  const std::string head = R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":")" + package_url +
                           R"(","signature":"s"}},"notes":")";
  const std::string tail = R"("})";
  return head + std::string(length - head.size() - tail.size(), 'n') + tail;
}

}  // namespace outside_input_cases

namespace oic = outside_input_cases;

TEST(UpdaterOutsideInput, ManifestReaderRefusesDeepAndLargeBodies) {
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"arrays 100000 deep", oic::nested_arrays(100000), "recursion limit exceeded"},
      {"objects 100000 deep", oic::nested_manifest(100000), "recursion limit exceeded"},
      {"one level over the budget", oic::nested_manifest(127), "recursion limit exceeded"},
      {"one byte over the cap", oic::manifest_of_length("https://h/p", up::kManifestBodyLimit + 1),
       up::manifest_too_large_text()},
      {"not JSON", "{\"version\":", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto read = up::read_manifest(c.body, "1.0.0");
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().message.find(c.text), std::string::npos) << c.name << ": " << read.error().message;
  }
  // At the budget and at the cap the manifest still reads.
  EXPECT_TRUE(up::read_manifest(oic::nested_manifest(126), "1.0.0").error().message.contains("fallback"));
  auto full = up::read_manifest(oic::manifest_of_length("https://h/p", up::kManifestBodyLimit), "1.0.0");
  ASSERT_TRUE(full && *full) << (full ? "no offer" : full.error().message);
  EXPECT_EQ((*full)->manifest.size(), up::kManifestBodyLimit);
}

class UpdaterOutsideInputFlow : public UpdaterTest {};

TEST_F(UpdaterOutsideInputFlow, HostileManifestsEndTheCheckAndTheNextCheckWorks) {
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"arrays 100000 deep", oic::nested_arrays(100000), "recursion limit exceeded"},
      {"objects 100000 deep", oic::nested_manifest(100000), "recursion limit exceeded"},
      // Refused by the check proxy, whose 502 names the reason.
      {"over the cap", oic::manifest_of_length(server.package_url(), up::kManifestBodyLimit + 1),
       "502 Bad Gateway: upstream error: " + up::manifest_too_large_text()},
      {"far over the cap", std::string(8 * up::kManifestBodyLimit, ' ') + "{}",
       "upstream error: " + up::manifest_too_large_text()},
  };
  for (const auto& c : cases) {
    server.set_manifest(200, c.body);
    auto checked = run(up::check_update(app));
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().message.starts_with(up::kLoopbackCheckFailedText)) << checked.error().message;
    EXPECT_NE(checked.error().message.find(c.text), std::string::npos)
        << c.name << ": " << checked.error().message;

    offer("1.1.0", "new");
    auto good = run(up::check_update(app));
    ASSERT_TRUE(good) << c.name << ": " << good.error().message;
    EXPECT_NE(good->find(R"("update_available":true)"), std::string::npos) << c.name;
  }
  // A manifest of exactly the cap passes the proxy and is read.
  server.set_manifest(200, oic::manifest_of_length(server.package_url(), up::kManifestBodyLimit));
  auto full = run(up::update_check_via_loopback(app));
  ASSERT_TRUE(full && *full) << (full ? "no offer" : full.error().message);
}

TEST_F(UpdaterOutsideInputFlow, DeepFilesReadAsTheirFallbacks) {
  const std::string deep = oic::nested_arrays(100000);
  const std::string deep_object = R"({"to_version":"1.0.0","x":)" + deep + "}";
  // Each reader of a stored or received text takes a deep one as unreadable.
  write_file(data_dir() / "update-reported.json", R"({"last_version":"0.9.0","x":)" + deep + "}");
  EXPECT_EQ(up::read_last_reported_version(app), std::nullopt);
  EXPECT_EQ(up::parse_pending_update(deep_object), std::nullopt);
  const up::PackageDescriptor package{std::nullopt, "1.1.0", "https://h/p"};
  EXPECT_FALSE(
      up::package_cache_meta_matches(R"({"url":"https://h/p","version":"1.1.0","x":)" + deep + "}", package));
  EXPECT_EQ(up::manifest_package_size(deep, "https://h/p"), std::nullopt);
  EXPECT_EQ(up::rewrite_manifest(deep, 4242), deep);
  up::UpdateRecord record;
  record.version = "1.1.0";
  record.manifest = R"({"force":true,"x":)" + deep + "}";
  EXPECT_EQ(up::check_update_reply(record),
            R"({"ok":true,"data":{"update_available":true,"version":"1.1.0","notes":null,"force":false}})");

  // A deep pending record naming the running version keeps the updates directory and is
  // deleted by the start-up report as unreadable.
  std::filesystem::create_directories(updates());
  write_file(updates() / "1.0.0-linux-x86_64.part", "x");
  write_file(data_dir() / "update-pending.json", deep_object);
  run(up::report_update_result(app));
  EXPECT_TRUE(std::filesystem::exists(updates() / "1.0.0-linux-x86_64.part"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "update-pending.json"));
}

}  // namespace updater_test
