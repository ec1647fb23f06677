// The updater's pure rules: cache keys, origins and transport, versions, the records and their
// forms, the download's header and space rules, the manifest size, the failure codes, and
// minisign signatures made by the minisign tool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>

#include "app/updater/minisign.hpp"
#include "app/updater/platform_updater.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/update_download.hpp"
#include "app/updater/update_install.hpp"
#include "app/updater/update_report.hpp"
#include "app/updater/update_run.hpp"
#include "app/updater/update_state.hpp"
#include "updater_rig.hpp"

namespace updater_test {

// A cache key is the version followed by the platform. Letters, digits, dots, hyphens and
// underscores stay, and each other character becomes one underscore, however many bytes it takes:
// the two-byte and the three-byte character in the third row give one each. Different versions can
// share a key, as "1.0.0+build_7" and "1.0.0_build_7" would, so the key alone does not identify a
// package.
TEST(UpdaterBasics, CacheKeys) {
  const struct {
    const char* version;
    const char* key;
  } cases[] = {
      {"1.2.0", "1.2.0-linux-x86_64"},
      {"2.0 beta/1", "2.0_beta_1-linux-x86_64"},
      {"1.0.0-\xC3\xA9t\xE4\xB8\xAD", "1.0.0-_t_-linux-x86_64"},  // one "_" per character
      {"1.0.0+build_7", "1.0.0_build_7-linux-x86_64"},
  };
  for (const auto& c : cases) {
    // The first member, left empty here, is the package size. Neither it nor the URL shows in the
    // expected key.
    EXPECT_EQ(up::package_cache_key({std::nullopt, c.version, "https://x/y"}), c.key) << c.version;
  }
}

TEST(UpdaterBasics, OriginsAndTransport) {
  // An origin is scheme, host and port, with the first two in lower case and the scheme's default
  // port left out: 443 for https, 80 for http. Placeholders in the query do not disturb the
  // parsing. An address that is not allowed gives no origin at all.
  const struct {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://updates.example.com/tilvaron-updates/latest.json?target={{target}}",
       "https://updates.example.com"},
      {"https://updates.example.com:443/x", "https://updates.example.com"},
      {"https://updates.example.com:8443/x", "https://updates.example.com:8443"},
      {"HTTPS://Updates.Example.com/x", "https://updates.example.com"},
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000"},
      {"http://localhost:80/x", "http://localhost"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      // Plain http only to loopback hosts.
      {"http://updates.example.com/x", std::nullopt},
      {"http://10.0.0.1:9000/x", std::nullopt},
      {"ftp://updates.example.com/x", std::nullopt},
      {"no host at all", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(up::url_origin(c.url), c.origin) << c.url;

  // An app without endpoints has no origin. With several, the first one decides.
  up::UpdaterApp app;
  EXPECT_EQ(up::update_server_origin(app), std::nullopt);
  app.settings.endpoints = {"https://a.example/x", "https://b.example/y"};
  EXPECT_EQ(up::update_server_origin(app), "https://a.example");
  // The built-in settings: https, the project's key file.
  const auto builtin = up::builtin_updater_settings();
  // Stops the test here if the list is empty, because the next checks index into it.
  ASSERT_EQ(builtin.endpoints.size(), 1u);
  EXPECT_TRUE(builtin.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(builtin.endpoints[0].ends_with(
      "/tilvaron-updates/latest.json?target={{target}}&current_version={{current_version}}"));
  EXPECT_EQ(builtin.pubkey.size(), 152u);
}

// The update server can be named, or switched off, by the environment (a try-out on one machine
// has none): without a server no check and no report goes anywhere.
TEST(UpdaterServerSetting, TheEnvironmentNamesOrRemovesTheServer) {
  const struct {
    const char* value;  // nullptr: not set
    std::optional<std::string> origin;
  } cases[] = {
      {nullptr, std::nullopt},  // the built-in host, checked by its own prefix below
      {"", std::nullopt},
      {"http://127.0.0.1:8123/latest.json?target={{target}}", "http://127.0.0.1:8123"},
  };
  for (const auto& c : cases) {
    // The variable must be set before builtin_updater_settings() is called, since the endpoints in
    // its result already depend on it. Unset and empty are different cases: the first keeps the
    // built-in server, the second removes it.
    if (c.value == nullptr)
      unsetenv("TILVARON_UPDATE_URL");
    else
      setenv("TILVARON_UPDATE_URL", c.value, 1);
    up::UpdaterApp app;
    app.settings = up::builtin_updater_settings();
    const auto origin = up::update_server_origin(app);
    // The null test comes first because the other branch reads through the pointer.
    if (c.value == nullptr) {
      ASSERT_TRUE(origin.has_value());
      EXPECT_TRUE(origin->starts_with("https://"));
    } else {
      EXPECT_EQ(origin, c.origin) << c.value;
      // Only the empty value may leave the endpoint list empty. This shows that the missing origin
      // comes from having no server, not from an address that was refused.
      EXPECT_EQ(app.settings.endpoints.empty(), *c.value == '\0');
    }
  }
  // The environment belongs to the whole process, so a value left behind would reach the tests
  // that run later.
  unsetenv("TILVARON_UPDATE_URL");
  // With no server the report at start sends nothing and says so.
  setenv("TILVARON_UPDATE_URL", "", 1);
  boost::asio::io_context io;
  up::UpdaterApp app;
  app.settings = up::builtin_updater_settings();
  app.executor = io.get_executor();
  // Spawning only queues the coroutine. It runs inside io.run(), which returns when no work is
  // left, so get() has its result ready. Calling get() before run() would wait forever.
  auto posted = boost::asio::co_spawn(io, up::post_update_report(app, "0.1.0", "0.2.0", "success"),
                                      boost::asio::use_future);
  io.run();
  // False means that no report was sent.
  EXPECT_FALSE(posted.get());
  unsetenv("TILVARON_UPDATE_URL");
}

// A check with no update server set says so instead of calling the running version the latest;
// a server that offers nothing still answers the plain "no update".
TEST(UpdaterServerSetting, ACheckWithoutAServerSaysSo) {
  setenv("TILVARON_UPDATE_URL", "", 1);
  boost::asio::io_context io;
  up::UpdaterApp app;
  app.settings = up::builtin_updater_settings();
  app.executor = io.get_executor();
  auto checked = boost::asio::co_spawn(io, up::check_update(app), boost::asio::use_future);
  io.run();
  // Cleared before the assertions, because a failed ASSERT leaves the function at once and would
  // skip a later cleanup.
  unsetenv("TILVARON_UPDATE_URL");
  const auto reply = checked.get();
  ASSERT_TRUE(reply) << reply.error().message;
  // Having no server is a successful reply with an extra marker, not an error.
  EXPECT_EQ(*reply, R"({"ok":true,"data":{"update_available":false,"no_server":true}})");
  // With true as the second argument the marker is left out, which is the form for a server that
  // was asked and had nothing.
  EXPECT_EQ(up::check_update_reply(std::nullopt, true), R"({"ok":true,"data":{"update_available":false}})");
}

TEST(UpdaterBasics, VersionsAndManifests) {
  // An order without a value means that one of the two does not parse: "1.0" lacks a part and
  // "01.0.0" has a leading zero. A leading "v" is accepted. Numbers inside a pre-release compare
  // as numbers, so beta.2 comes before beta.11, a pre-release comes before its release, and build
  // data after "+" does not count.
  const struct {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"1.0.1", "1.0.0", 1},
      {"1.0.0", "1.0.0", 0},
      {"0.9.9", "1.0.0", -1},
      {"v2.0.0", "1.9.9", 1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0+7", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = up::compare_versions(c.a, c.b);
    // Once this holds, both sides have a value or neither does, so testing got alone is enough
    // before reading c.order.
    ASSERT_EQ(got.has_value(), c.order.has_value()) << c.a << " " << c.b;
    if (got) {
      // Reduced to -1, 0 or 1, because only the sign of the result matters.
      EXPECT_EQ(*got < 0 ? -1 : *got > 0 ? 1 : 0, *c.order) << c.a << " " << c.b;
    }
  }
  // Both placeholders are replaced, the target by the platform name that also ends the cache keys.
  EXPECT_EQ(
      up::fill_endpoint("https://h/l.json?target={{target}}&current_version={{current_version}}", "1.0.0"),
      "https://h/l.json?target=linux-x86_64&current_version=1.0.0");

  const Json entry = {{"url", "https://h/p"}, {"signature", "sig"}, {"size", 10}};
  // The result has three outcomes: an error, a success without an offer, and an offer. The outer
  // check rules out the error and the inner one the empty offer, so both are needed before the
  // fields are read.
  auto offer = up::read_manifest(
      Json({{"version", "1.1.0"}, {"platforms", {{"linux-x86_64", entry}}}}).dump(), "1.0.0");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "1.1.0");
  EXPECT_EQ((*offer)->download_url, "https://h/p");
  EXPECT_EQ((*offer)->size, 10u);
  EXPECT_FALSE((*offer)->notes);
  auto same = up::read_manifest(Json({{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", entry}}}}).dump(),
                                "1.0.0");
  // The same version is a success with nothing in it, not an error.
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // A package offered over plain http from another host is refused.
  const Json plain_http = {{"url", "http://h.example/p"}, {"signature", "sig"}};
  auto insecure = up::read_manifest(
      Json({{"version", "1.1.0"}, {"platforms", {{"linux-x86_64", plain_http}}}}).dump(), "1.0.0");
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().message.find("does not use https"), std::string::npos);
  // A newer version that has no package for this platform is an error. Reporting it as "no update"
  // would hide a faulty manifest.
  auto other = up::read_manifest(
      Json({{"version", "1.1.0"}, {"platforms", {{"windows-x86_64", entry}}}}).dump(), "1.0.0");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("fallback platforms"), std::string::npos);
}

TEST(UpdaterBasics, CheckReplyForms) {
  EXPECT_EQ(up::check_update_reply(std::nullopt), R"({"ok":true,"data":{"update_available":false}})");
  up::UpdateRecord record;
  record.version = "1.1.0";
  // Only the JSON value true forces an update; the string "true" and the number 1 count as false.
  // Missing notes are written as null, so the member is present either way.
  const struct {
    Json manifest;
    std::optional<std::string> notes;
    const char* reply;
  } cases[] = {
      {Json({{"force", true}}), "说明",
       R"({"ok":true,"data":{"update_available":true,"version":"1.1.0","notes":"说明","force":true}})"},
      {Json({{"force", "true"}}), std::nullopt,
       R"({"ok":true,"data":{"update_available":true,"version":"1.1.0","notes":null,"force":false}})"},
      {Json({{"force", 1}}), std::nullopt,
       R"({"ok":true,"data":{"update_available":true,"version":"1.1.0","notes":null,"force":false}})"},
  };
  for (const auto& c : cases) {
    // The record keeps the manifest as text, and the reply takes the force flag out of it, while
    // version and notes come from the record's own fields.
    record.manifest = c.manifest.dump();
    record.notes = c.notes;
    EXPECT_EQ(up::check_update_reply(record), c.reply);
  }
}

TEST(UpdaterBasics, DownloadRules) {
  // The total is the number after the slash, with spaces around it ignored. A star, a missing
  // slash, a sign or a non-ASCII character gives no total. The literal with the escapes is split
  // in two because the "0" after \xA9 would otherwise be read as part of the escape.
  const struct {
    const char* value;
    std::optional<std::uint64_t> total;
  } ranges[] = {
      {"bytes 400000-999999/1000000", 1000000},
      {"bytes 400000-999999/*", std::nullopt},
      {"bytes 0-9/ 10 ", 10},
      {"bytes 0-9/1\xC3\xA9"
       "0",
       std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 0-9/-1", std::nullopt},
  };
  for (const auto& c : ranges) EXPECT_EQ(up::content_range_total(c.value), c.total) << c.value;

  // A download needs its size plus a tenth: 1000 bytes need 1100, so 1099 is one short.
  EXPECT_FALSE(up::enough_disk_space(1099, 1000));
  EXPECT_TRUE(up::enough_disk_space(1100, 1000));
  // Adding a tenth to a size this close to the limit overflows. If the sum wrapped round, the need
  // would look tiny and a nearly full disk would pass.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(up::enough_disk_space(max - 1, max - 5));  // saturates at the largest value
  EXPECT_TRUE(up::enough_disk_space(max, max - 5));

  // The descriptor's fields are size, version and URL, while the JSON text puts the URL first, so
  // the two orders must not be mixed up.
  const up::PackageDescriptor sized{1000, "1.1.0", "https://h/p"};
  const up::PackageDescriptor unsized{std::nullopt, "1.1.0", "https://h/p"};
  EXPECT_EQ(up::package_cache_meta_json(sized), R"({"url":"https://h/p","size":1000,"version":"1.1.0"})");
  EXPECT_EQ(up::package_cache_meta_json(unsized), R"({"url":"https://h/p","size":null,"version":"1.1.0"})");
  // Each text is compared with a package of known size and with one of unknown size. A size that
  // is missing, negative or fractional reads as unknown, so it fits only the second. Member order
  // and extra members do not matter, but a different URL or version, or text that is not JSON,
  // fits neither.
  const struct {
    const char* meta;
    bool sized, unsized;
  } metas[] = {
      {R"({"url":"https://h/p","size":1000,"version":"1.1.0"})", true, false},
      {R"({"version":"1.1.0","size":null,"url":"https://h/p","extra":1})", false, true},
      {R"({"url":"https://h/p","version":"1.1.0"})", false, true},
      {R"({"url":"https://h/p","size":-1,"version":"1.1.0"})", false, true},
      {R"({"url":"https://h/p","size":1000.5,"version":"1.1.0"})", false, true},
      {R"({"url":"https://h/q","size":1000,"version":"1.1.0"})", false, false},
      {R"({"url":"https://h/p","size":1000,"version":"1.1.1"})", false, false},
      {"not json", false, false},
  };
  for (const auto& m : metas) {
    EXPECT_EQ(up::package_cache_meta_matches(m.meta, sized), m.sized) << m.meta;
    EXPECT_EQ(up::package_cache_meta_matches(m.meta, unsized), m.unsized) << m.meta;
  }
}

TEST(UpdaterBasics, ManifestPackageSizeAndFailureCodes) {
  const auto with = [](Json platforms) {
    return Json({{"version", "2.0.0"}, {"platforms", platforms}}).dump();
  };
  const std::string url = "https://h.example/p.bin";
  // The size is looked up by URL, and the first entry with that URL decides: 10, not 20.
  EXPECT_EQ(up::manifest_package_size(
                with({{"a", {{"url", url}, {"size", 10}}}, {"b", {{"url", url}, {"size", 20}}}}), url),
            10u);
  // The first match still decides when its size is unusable. The search does not go on to the 20
  // in the second entry.
  EXPECT_EQ(up::manifest_package_size(
                with({{"a", {{"url", url}, {"size", -1}}}, {"b", {{"url", url}, {"size", 20}}}}), url),
            std::nullopt);
  EXPECT_EQ(up::manifest_package_size(with({{"a", {{"url", url}, {"size", "10"}}}}), url), std::nullopt);
  // URLs are compared in a normal form, so a scheme in capitals still matches.
  EXPECT_EQ(up::manifest_package_size(with({{"a", {{"url", "HTTPS://h.example/p.bin"}, {"size", 5}}}}), url),
            5u);
  // An entry whose URL is not a string cannot match, and a platforms member that is not an object
  // gives no size either.
  EXPECT_EQ(up::manifest_package_size(with({{"a", {{"url", 3}, {"size", 5}}}}), url), std::nullopt);
  EXPECT_EQ(up::manifest_package_size(Json({{"platforms", 1}}).dump(), url), std::nullopt);

  // The code is chosen from the words of the message, with case counting: "bad Signature" is an
  // install failure. Rewording an error can therefore change the code that is reported.
  EXPECT_EQ(up::install_failure_code("minisign signature check failed: x"), "failed_verify");
  EXPECT_EQ(up::install_failure_code("公钥不对"), "failed_verify");
  EXPECT_EQ(up::install_failure_code("bad Signature"), "failed_install");
  EXPECT_EQ(up::install_failure_code("replacing the executable failed"), "failed_install");

  // Each URL that is a string is replaced by the local address with the given port. Signatures,
  // member order and a URL of another type, such as the 7 here, pass through unchanged.
  const Json manifest = {{"version", "2.0.0"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", "https://h/l"}, {"signature", "s"}}},
                           {"windows-x86_64", {{"signature", "t"}, {"url", 7}}}}}};
  EXPECT_EQ(
      up::rewrite_manifest(manifest.dump(), 4242),
      R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:4242/artifact","signature":"s"},)"
      R"("windows-x86_64":{"signature":"t","url":7}}})");
}

TEST(UpdaterBasics, MinisignSignaturesOfTheTool) {
  const auto& keys = UpdaterTest::keys();
  const std::string data = package_bytes(100000);
  // Signatures in both the legacy form and the newer one must be accepted.
  for (bool legacy : {false, true}) {
    const std::string signature = keys.sign(data, legacy);
    EXPECT_TRUE(up::minisign_verify(keys.public_key(), signature, data)) << legacy;
    std::string tampered = data;
    // Flips a single bit of one byte in the middle, the smallest change a signature has to catch.
    tampered[5000] ^= 1;
    auto refused = up::minisign_verify(keys.public_key(), signature, tampered);
    ASSERT_FALSE(refused);
    // The wording is checked because install_failure_code sorts failures by their message text.
    EXPECT_NE(refused.error().message.find("signature"), std::string::npos);
  }
  // Well-formed and made over the same data, so the key is the one thing wrong. The message must
  // say so as well as name the signature.
  auto other = up::minisign_verify(keys.public_key(), UpdaterTest::other_keys().sign(data), data);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("signature"), std::string::npos);
  EXPECT_NE(other.error().message.find("another key"), std::string::npos);
  auto garbage = up::minisign_verify(keys.public_key(), "bm90IGEgc2lnbmF0dXJl", data);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().message.find("signature"), std::string::npos);
  // The built-in key is a real minisign key.
  EXPECT_FALSE(up::minisign_verify(up::builtin_updater_settings().pubkey, keys.sign(data), data)
                   .error()
                   .message.contains("public key"));
}

// Adds nothing to UpdaterTest; it gives the tests that work on files in the data directory a suite
// name of their own.
class UpdaterStateTest : public UpdaterTest {};

TEST_F(UpdaterStateTest, MachineIdAndReportedVersion) {
  // Spaces and line ends around the stored id are dropped, so an edited file still gives the same
  // id.
  write_file(data_dir() / "machine-id", "  0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(up::load_or_create_machine_id(app), "0123456789abcdef0123456789abcdef");
  // A file with nothing but white space counts as having no id, so a new one of 32 characters is
  // made.
  write_file(data_dir() / "machine-id", " \t\n");
  const std::string made = up::load_or_create_machine_id(app);
  EXPECT_EQ(made.size(), 32u);
  // The new id must be stored as returned, or the next start would report another machine.
  EXPECT_EQ(read_file(data_dir() / "machine-id"), made);
  EXPECT_NE(up::make_machine_id(), up::make_machine_id());

  // An empty, missing or wrongly typed version and a file cut off in the middle all read as
  // "nothing reported yet", not as an error.
  const struct {
    const char* text;
    std::optional<std::string> version;
  } reported[] = {
      {R"({"last_version":"1.0.0"})", "1.0.0"},  {R"({"last_version":""})", std::nullopt},
      {R"({"last_version":3})", std::nullopt},   {R"({})", std::nullopt},
      {"{\"last_version\":\"1.0", std::nullopt},
  };
  for (const auto& r : reported) {
    write_file(data_dir() / "update-reported.json", r.text);
    EXPECT_EQ(up::read_last_reported_version(app), r.version) << r.text;
  }
  up::write_last_reported_version(app, "1.2.0");
  EXPECT_EQ(read_file(data_dir() / "update-reported.json"), R"({"last_version":"1.2.0"})");
  ASSERT_TRUE(up::write_pending_update(app, {"1.0.0", "1.1.0"}));
  EXPECT_EQ(read_file(data_dir() / "update-pending.json"),
            R"({"from_version":"1.0.0","to_version":"1.1.0"})");
  // A member of the wrong type reads as an empty string and does not spoil the record, so callers
  // must be ready for an empty from_version.
  auto odd = up::parse_pending_update(R"({"from_version":1,"to_version":"2"})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->from_version, "");
  EXPECT_EQ(odd->to_version, "2");
  // No temporary files are left beside the records.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(UpdaterStateTest, TidyAndClearCache) {
  std::filesystem::create_directories(updates());
  write_file(updates() / "old.part", "x");
  write_file(updates() / "new.part", "y");
  // Set back 31 days, just past the limit of 30, while new.part keeps the time at which it was
  // written.
  std::filesystem::last_write_time(
      updates() / "old.part", std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  // Pending to another version: only files older than 30 days go.
  ASSERT_TRUE(up::write_pending_update(app, {"0.9.0", "1.1.0"}));
  up::tidy_updates_dir(app);
  EXPECT_FALSE(std::filesystem::exists(updates() / "old.part"));
  EXPECT_TRUE(std::filesystem::exists(updates() / "new.part"));
  // Pending to the running version: the whole directory goes; the record stays.
  ASSERT_TRUE(up::write_pending_update(app, {"0.9.0", "1.0.0"}));
  // This time age does not matter: new.part was kept by the first pass and goes with the directory
  // now.
  up::tidy_updates_dir(app);
  EXPECT_FALSE(std::filesystem::exists(updates()));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "update-pending.json"));

  const up::PackageDescriptor package{std::nullopt, "2.0 beta/1", "https://h/p"};
  // The second tidy removed the directory, so it has to be made again before a file can be written
  // into it.
  std::filesystem::create_directories(updates());
  write_file(updates() / "2.0_beta_1-linux-x86_64.part", "x");
  up::clear_package_cache(app, package);
  // The file name above is the cache key of this version plus ".part", so clearing finds it from
  // the descriptor alone. The directory itself must remain, since is_empty throws for a path that
  // does not exist.
  EXPECT_TRUE(std::filesystem::is_empty(updates()));
}

}  // namespace updater_test
