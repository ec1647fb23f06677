// A package signed with the release key installs only as the version its signed trusted comment
// names, and only when that is newer than the running version; a resumed download takes only the
// bytes that continue where the cache stopped.
#include <gtest/gtest.h>

#include "app/updater/minisign.hpp"
#include "app/updater/platform_updater.hpp"
#include "app/updater/update_download.hpp"
#include "app/updater/update_run.hpp"
#include "net/http_client.hpp"
#include "updater_rig.hpp"

namespace updater_test {

// Each row feeds one signed comment, one offered version and one running version to the check. The
// rows fix these rules: fields are separated by tabs, a field has to begin with "version:" to
// count, and an empty or repeated one counts as naming no version. A leading "v" is dropped, so
// v1.1.0 matches 1.1.0, but a trailing space is kept and makes a mismatch. A pre-release can
// follow another, as beta.2 does beta.1.
TEST(UpdaterSecurity, SignedVersionRules) {
  const std::string none = "minisign signature check failed: the signed trusted comment names no version";
  const struct {
    const char* comment;
    const char* offered;
    const char* running;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"timestamp:1\tfile:tilvaron\tversion:1.1.0", "1.1.0", "1.0.0", ""},
      {"version:v1.1.0", "1.1.0", "1.0.0", ""},
      {"version:1.1.0-beta.2", "1.1.0-beta.2", "1.1.0-beta.1", ""},
      // minisign's own comment names no version.
      {"timestamp:1\tfile:tilvaron\thashed", "1.1.0", "1.0.0", none},
      {"version:", "1.1.0", "1.0.0", none},
      {"file:version:1.1.0", "1.1.0", "1.0.0", none},
      {"version:1.1.0\tversion:1.0.0", "1.1.0", "1.0.0", none},
      {"timestamp:1\tversion:1.0.1", "1.1.0", "1.0.0",
       "minisign signature check failed: the package is signed as version 1.0.1, not as the offered 1.1.0"},
      {"version:1.1.0 ", "1.1.0", "1.0.0",
       "minisign signature check failed: the package is signed as version 1.1.0 , not as the offered 1.1.0"},
      {"version:1.0.0", "1.0.0", "1.0.0",
       "minisign signature check failed: the signed version 1.0.0 is not newer than the running 1.0.0"},
      {"version:0.9.0", "0.9.0", "1.0.0",
       "minisign signature check failed: the signed version 0.9.0 is not newer than the running 1.0.0"},
      {"version:next", "next", "1.0.0",
       "minisign signature check failed: the signed version next is not newer than the running 1.0.0"},
  };
  for (const auto& c : cases) {
    auto checked = up::check_signed_version(c.comment, c.offered, c.running);
    // Success is mapped to the empty string so that one comparison covers both outcomes; an
    // allowed row that is refused then fails with the refusal's own text.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.refusal) << c.comment;
    // The run files such a refusal as a failed verification.
    if (!checked) {
      // The code is worked out from the message text alone, so rewording a refusal can change the
      // result that gets reported.
      EXPECT_EQ(up::install_failure_code(checked.error().message), "failed_verify");
    }
  }
  // The verified comment is the one the release was signed with.
  const std::string data = package_bytes(1000);
  // On success the verifier hands back the trusted comment, which is what the version check above
  // takes as its input.
  auto comment = up::minisign_verify(UpdaterTest::keys().public_key(),
                                     UpdaterTest::keys().sign(data, false, release_comment("1.1.0")), data);
  ASSERT_TRUE(comment) << comment.error().message;
  EXPECT_EQ(*comment, release_comment("1.1.0"));
}

// The start is the number before the dash. The unit matches in any letter case and the total may
// be "*", but a range without a first number, another unit, or a stray byte after the digits gives
// no value instead of zero. Zero has to stay distinct, because it is a real offset.
TEST(UpdaterSecurity, ContentRangeStarts) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"bytes 400000-999999/1000000", 400000},
      {"bytes 0-9/*", 0},
      {"Bytes 7-9/10", 7},
      {"bytes */1000", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes 1\xC3\xA9-9/10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(up::content_range_start(c.value), c.start) << c.value;
}

class UpdaterSecurityFlow : public UpdaterTest {};

TEST_F(UpdaterSecurityFlow, PackageSignedAsAnotherVersionIsNeverInstalled) {
  // 1.1.0 is newer than the running 1.0.0, so in the first case only the comparison with the
  // offered 1.2.0 can refuse this package.
  const std::string old_package = "#!/bin/sh\necho 1.1.0\n" + package_bytes(20000);
  const struct {
    const char* name;
    std::string comment;
    std::string text;
  } cases[] = {
      {"older release offered as newer", release_comment("1.1.0"),
       "安装失败：minisign signature check failed: the package is signed as version 1.1.0, not as the "
       "offered "
       "1.2.0"},
      {"signed without a version", "timestamp:1767225600\tfile:tilvaron",
       "安装失败：minisign signature check failed: the signed trusted comment names no version"},
  };
  for (const auto& c : cases) {
    server.set_package(old_package);
    // The manifest is built by hand because offer() signs with the same version it announces, and
    // these cases need the two to differ.
    server.set_manifest(200, manifest("1.2.0", old_package, keys().sign(old_package, false, c.comment)));
    // The server is shared by both cases, so the reports are counted before each run and exactly
    // one more is expected after it.
    const std::size_t reports = server.report_bodies().size();
    auto failed = run(up::run_update_flow(app));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message, c.text) << c.name;
    EXPECT_EQ(read_file(executable()), "old executable") << c.name;
    EXPECT_FALSE(std::filesystem::exists(up::previous_executable_path(executable()))) << c.name;
    // A refused signature clears the cached package; the run reports a failed verification.
    EXPECT_FALSE(std::filesystem::exists(updates() / "1.2.0-linux-x86_64.bin")) << c.name;
    const auto bodies = server.report_bodies();
    ASSERT_EQ(bodies.size(), reports + 1) << c.name;
    EXPECT_EQ(Json::parse(bodies.back())["result"], "failed_verify") << c.name;
    EXPECT_EQ(Json::parse(bodies.back())["to_version"], "1.2.0") << c.name;
  }
  // Checked before the good update below, which raises the same counter to 1.
  EXPECT_EQ(restarts.load(), 0);

  // The real 1.2.0, signed as 1.2.0, installs.
  const std::string package = "#!/bin/sh\necho 1.2.0\n" + package_bytes(20000, 'q');
  // offer() replaces both the package and the manifest left by the last refused case.
  offer("1.2.0", package);
  auto done = run(up::run_update_flow(app));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(executable()), package);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(UpdaterSecurityFlow, ResumeAnsweredFromAnotherOffsetIsRefused) {
  const std::string package = package_bytes(300000, 'r');
  // The descriptor carries the full size, 300000 bytes, while the first attempt will leave only
  // 100000 of them.
  const up::PackageDescriptor descriptor{package.size(), "1.1.0", server.package_url()};
  net::HttpClient client(runtime.executor());
  // Each call makes a single request, as the list of ranges at the end shows, so every attempt's
  // outcome can be checked before the next one starts.
  const auto download = [&] {
    return run(up::update_download_package(app, {client, std::chrono::milliseconds(20000)}, descriptor, 1));
  };
  const auto part = updates() / "1.1.0-linux-x86_64.part";
  server.set_package(package);
  // The first answer stops after 100000 bytes, which leaves a part file for the later calls to
  // resume.
  server.cut_next_package_after(100000);
  ASSERT_FALSE(download());
  // An assertion that ends the test, since every later step counts on the part holding exactly
  // these 100000 bytes.
  ASSERT_EQ(read_file(part), package.substr(0, 100000));

  // From the start (bytes already held would be written twice) and past the end of the part (a
  // gap): both refused, the part as it was.
  for (std::size_t from : {std::size_t{0}, std::size_t{150000}}) {
    // The client asks for byte 100000 onwards, but the server answers from this offset instead.
    server.answer_ranges_from(from);
    auto refused = download();
    ASSERT_FALSE(refused) << from;
    EXPECT_EQ(refused.error().message, up::range_start_mismatch_text(100000, from));
    // The refusal has to come before anything is written: the next round and the final resume both
    // continue from this same part.
    EXPECT_EQ(read_file(part), package.substr(0, 100000)) << from;
    EXPECT_FALSE(std::filesystem::exists(updates() / "1.1.0-linux-x86_64.bin")) << from;
  }
  // Ranges are answered as asked again, so the last call fetches the remaining 200000 bytes.
  server.answer_ranges_from(std::nullopt);
  auto done = download();
  ASSERT_TRUE(done) << done.error().message;
  // The bytes vary with their position, so a piece joined at the wrong place would show in this
  // comparison.
  EXPECT_EQ(read_file(*done), package);
  // One entry for each of the four calls. Even the first download sends a range, from 0, and both
  // refused attempts leave the resume offset at 100000.
  EXPECT_EQ(server.package_ranges(),
            (std::vector<std::string>{"bytes=0-", "bytes=100000-", "bytes=100000-", "bytes=100000-"}));
}

}  // namespace updater_test
