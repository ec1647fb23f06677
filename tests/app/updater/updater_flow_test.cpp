// The updater against the fake update server: the check through the check proxy, the resumable
// download, the installation through the package server, the start-up report and the run.
#include <gtest/gtest.h>

#include "app/updater/loopback_servers.hpp"
#include "app/updater/platform_updater.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/update_download.hpp"
#include "app/updater/update_install.hpp"
#include "app/updater/update_report.hpp"
#include "app/updater/update_run.hpp"
#include "app/updater/update_state.hpp"
#include "base/lazy_library.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"
#include "updater_rig.hpp"

namespace updater_test {

// Each test sets what the fake server will answer, runs the updater's coroutines to their end with
// run(), and then compares what they left behind: the result, the files in updates() and beside
// the executable, the requests the server recorded, and the events sent. Server settings, cache
// files and recorded requests build up within a test, so the order of its steps matters and the
// expected counts include the earlier steps. The download, the installation and the report are
// first tested one by one, then together through run_update_flow.
class UpdaterFlowTest : public UpdaterTest {
 protected:
  // The HTTP client is made anew for each call and outlives the coroutine that uses it, since
  // run() returns the finished result. A resumed download can therefore rest only on the files in
  // updates(). The attempt number comes back in the progress events.
  base::Result<std::filesystem::path> download(const up::PackageDescriptor& package,
                                               std::uint32_t attempt = 1) {
    net::HttpClient client(runtime.executor());
    return run(
        up::update_download_package(app, {client, std::chrono::milliseconds(20000)}, package, attempt));
  }
  // The version is part of the cache file names, so another version gives a test a separate set of
  // cache files for the same bytes and the same URL.
  up::PackageDescriptor descriptor(const std::string& package, const std::string& version = "1.1.0") const {
    return {package.size(), version, server.package_url()};
  }
};

TEST_F(UpdaterFlowTest, CheckThroughTheProxy) {
  // No offer (204), then an offer, then an update server that fails.
  server.set_manifest(204, "");
  auto none = run(up::update_check_via_loopback(app));
  // The result has two layers: the outer one says whether the check worked, the inner one whether
  // there is an offer. A 204 is a check that worked and found nothing.
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  offer("1.1.0", "new");
  auto found = run(up::update_check_via_loopback(app));
  // The message is chosen by the outer layer, because an error can be read only when the check
  // itself failed.
  ASSERT_TRUE(found && *found) << (found ? "no offer" : found.error().message);
  EXPECT_EQ((*found)->version, "1.1.0");
  EXPECT_EQ((*found)->download_url, server.package_url());
  EXPECT_EQ((*found)->download_timeout, std::chrono::seconds(120));
  // Taken before check_update below, which asks for the manifest again. The two targets are those
  // of the 204 and of the offer, so index 1 is the offer's request, with path and query as they
  // arrived behind the proxy.
  const auto targets = server.manifest_targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], "/tilvaron-updates/latest.json?target=linux-x86_64&current_version=1.0.0");
  auto reply = run(up::check_update(app));
  ASSERT_TRUE(reply);
  // Compared as text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(
      *reply,
      R"({"ok":true,"data":{"update_available":true,"version":"1.1.0","notes":"修复若干问题","force":false}})");

  server.set_manifest(500, "{}");
  auto failed = run(up::update_check_via_loopback(app));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("回环 check 失败：")) << failed.error().message;
  // Without a usable endpoint there is nothing to check.
  app.settings.endpoints = {"http://updates.example.com/latest.json"};
  auto unusable = run(up::update_check_via_loopback(app));
  ASSERT_TRUE(unusable);
  // An endpoint list with nothing usable counts as no offer, not as an error. The 500 just above
  // is the opposite case: there the outer result fails.
  EXPECT_FALSE(*unusable);
}

TEST_F(UpdaterFlowTest, ProxyAnswersBadGatewayWhenTheServerIsDown) {
  // The test counts on nothing listening on loopback port 1. The proxy itself starts normally,
  // since it contacts the upstream only when a request comes in, and the failure shows up as its
  // answer.
  auto proxy = up::start_check_proxy(runtime.executor(), "http://127.0.0.1:1");
  ASSERT_TRUE(proxy);
  net::HttpClient client(runtime.executor());
  net::HttpClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/latest.json?x=1";
  auto answer = run(client.send(request));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502u);
  EXPECT_TRUE(answer->body.starts_with("upstream error: ")) << answer->body;
  // The proxy has no package to hand out, so this path gets a 404 of its own, without the upstream
  // failure that the manifest path runs into.
  request.url = "http://127.0.0.1:" + std::to_string(proxy->port()) + "/artifact";
  answer = run(client.send(request));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
}

// Both loopback servers route by the start of the target, whatever the method: a HEAD of the
// package gets the GET's head, anything else a 404 with the body "not found". The check proxy's
// answers are declared JSON, its failure's text included; its 404 declares no type.
TEST_F(UpdaterFlowTest, LoopbackServersRouteByPrefixForAnyMethod) {
  const std::string package = "package-bytes";
  write_file(temp.path() / "pkg.bin", package);
  // The callback supplies the text served under /latest.json. Its argument goes unused here
  // because a fixed text is enough to tell the routes apart.
  auto served =
      up::start_package_server(runtime.executor(), runtime.blocking_executor(), temp.path() / "pkg.bin",
                               [](std::uint16_t) { return std::string(R"({"v":1})"); });
  ASSERT_TRUE(served);
  auto proxy = up::start_check_proxy(runtime.executor(), "http://127.0.0.1:1");
  ASSERT_TRUE(proxy);
  struct Case {
    bool to_proxy;
    const char* method;
    const char* target;
    unsigned status;
    const char* content_type;  // "" for none
    // The start of the expected body. For statuses other than 502 the length is compared too,
    // which makes the match exact.
    std::string body;
  };
  // The prefix rule shows in pairs: /artifact/anything still gets the package, while /latest.jso,
  // one letter short of the manifest's path, gets the 404.
  const Case cases[] = {
      {false, "GET", "/latest.json?target=linux-x86_64&current_version=1.4.0", 200, "application/json",
       R"({"v":1})"},
      {false, "POST", "/latest.json", 200, "application/json", R"({"v":1})"},
      {false, "GET", "/artifact", 200, "application/octet-stream", package},
      {false, "GET", "/artifact/anything", 200, "application/octet-stream", package},
      {false, "HEAD", "/artifact", 200, "application/octet-stream", ""},
      {false, "GET", "/latest.jso", 404, "text/plain", "not found"},
      {false, "GET", "/", 404, "text/plain", "not found"},
      {false, "HEAD", "/", 404, "text/plain", ""},
      {true, "GET", "/latest.json?x=1", 502, "application/json", "upstream error: "},
      {true, "HEAD", "/latest.json", 502, "application/json", ""},
      {true, "GET", "/artifact", 404, "", "not found"},
  };
  net::HttpClient client(runtime.executor());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to_proxy ? "proxy " : "package server ") + c.method + " " + c.target);
    net::HttpClientRequest request;
    request.method = c.method;
    request.url =
        "http://127.0.0.1:" + std::to_string(c.to_proxy ? proxy->port() : served->port()) + c.target;
    auto answer = run(client.send(request));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    // A missing header reads as an empty string, which is how the proxy's 404 matches its ""
    // entry.
    EXPECT_EQ(answer->headers.find("content-type").value_or(""), c.content_type);
    EXPECT_TRUE(answer->body.starts_with(c.body)) << answer->body;
    // A 502 carries the cause after "upstream error: ", and that text depends on the system, so
    // its length is left open.
    if (c.status != 502) {
      EXPECT_EQ(answer->body.size(), c.body.size()) << answer->body;
    }
    // A HEAD answer has no body but must announce the length the GET would have: 13 for
    // "package-bytes", 9 for "not found".
    if (std::string_view(c.method) == "HEAD" && !c.to_proxy) {
      EXPECT_EQ(answer->headers.find("content-length").value_or(""),
                std::to_string(c.status == 200 ? package.size() : 9));
    }
  }
}

// A package name where no regular file stands is answered at once with the cause, and the server
// goes on answering: it neither waits on a FIFO nor reads a device without end.
TEST_F(UpdaterFlowTest, APackageThatIsNoFileIsAnsweredAtOnce) {
  net::HttpClient client(runtime.executor());
  int n = 0;
  for (const auto kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    // Each kind gets a directory of its own (odd0, odd1 and so on), while the file name stays
    // pkg.bin, because the expected answer below contains that name.
    const auto package = temp.path() / ("odd" + std::to_string(n++)) / "pkg.bin";
    ASSERT_TRUE(test_support::plant_not_a_file(package, kind));
    auto served = up::start_package_server(runtime.executor(), runtime.blocking_executor(), package,
                                           [](std::uint16_t) { return std::string(R"({"v":1})"); });
    ASSERT_TRUE(served);
    // The package is asked for twice to show that the first failure does not stop the server, and
    // the manifest afterwards to show that the other route still works.
    for (const char* target : {"/artifact", "/artifact", "/latest.json"}) {
      net::HttpClientRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(served->port()) + target;
      auto answer = run(client.send(request));
      ASSERT_TRUE(answer) << answer.error().message;
      if (std::string_view(target) == "/latest.json") {
        EXPECT_EQ(answer->status, 200u);
      } else {
        EXPECT_EQ(answer->status, 500u);
        // The body gives the bare file name, without the directory it stands in.
        EXPECT_EQ(answer->body, "不是普通文件：pkg.bin");
      }
    }
  }
}

TEST_F(UpdaterFlowTest, CutDownloadResumesWithARange) {
  const std::string package = package_bytes(1000000);
  server.set_package(package);
  // Holds for one package answer only, so the second download below receives its remaining 600000
  // bytes in full.
  server.cut_next_package_after(400000);
  auto cut = download(descriptor(package));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with("下载中断：")) << cut.error().message;
  // A broken download keeps what it received. These 400000 bytes are what the next call starts
  // from.
  EXPECT_EQ(std::filesystem::file_size(updates() / "1.1.0-linux-x86_64.part"), 400000u);
  // The meta file ties the part to one URL, size and version. A later call can tell from it
  // whether the part belongs to the package it wants.
  EXPECT_EQ(read_file(updates() / "1.1.0-linux-x86_64.part.meta"),
            R"({"url":")" + server.package_url() + R"(","size":1000000,"version":"1.1.0"})");

  auto done = download(descriptor(package), 2);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, updates() / "1.1.0-linux-x86_64.bin");
  EXPECT_EQ(read_file(*done), package);
  EXPECT_FALSE(std::filesystem::exists(updates() / "1.1.0-linux-x86_64.part"));
  // The first request already carries a range, starting at 0. The second starts at the size of the
  // part, so no byte is fetched twice.
  EXPECT_EQ(server.package_ranges(), (std::vector<std::string>{"bytes=0-", "bytes=400000-"}));
  const auto progress = events_named("update_progress");
  ASSERT_FALSE(progress.empty());
  // The count includes the 400000 bytes held from the first attempt, so it ends at the package's
  // full size and not at the 600000 bytes of this answer.
  EXPECT_EQ(progress.back().payload.dump(), R"({"received":1000000,"total":1000000,"attempt":2})");

  // A complete package is reused without a request; another size starts afresh.
  ASSERT_TRUE(download(descriptor(package)));
  EXPECT_EQ(server.package_ranges().size(), 2u);
  up::PackageDescriptor resized = descriptor(package);
  // The server still sends 1000000 bytes and the download succeeds all the same. The size given
  // here decides that the cached file is no match; a wrong size is refused at installation, as
  // BadPackagesAreNeverInstalled shows.
  resized.expected_size = 999;
  ASSERT_TRUE(download(resized));
  EXPECT_EQ(server.package_ranges().size(), 3u);
  EXPECT_EQ(server.package_ranges().back(), "bytes=0-");
}

TEST_F(UpdaterFlowTest, RangeIgnoredAnd416) {
  const std::string package = package_bytes(300000, 'k');
  server.set_package(package);
  // A server that ignores the range: the part is rewritten from the start.
  server.cut_next_package_after(100000);
  ASSERT_FALSE(download(descriptor(package)));
  server.ignore_ranges(true);
  // The part holds 100000 bytes and the answer brings all 300000. Appending them would give a file
  // of 400000 bytes, so the comparison below shows that the old bytes were dropped.
  auto whole = download(descriptor(package));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(read_file(*whole), package);
  // Needed for the cases below: a server that ignores ranges would send the whole package and
  // never answer 416.
  server.ignore_ranges(false);

  // A part longer than the package: 416, the part goes, the next call starts from 0.
  const up::PackageDescriptor other = descriptor(package, "1.2.0");
  // A finished .bin would be reused without a request, and the 416 would never be reached.
  std::filesystem::remove(updates() / "1.2.0-linux-x86_64.bin");
  // The part is planted together with a matching meta file, so that it counts as this package's
  // own and the download asks to continue it.
  write_file(updates() / "1.2.0-linux-x86_64.part.meta", up::package_cache_meta_json(other));
  // Five bytes too many: the request starts at 300005, beyond the end of the 300000 bytes the
  // server has.
  write_file(updates() / "1.2.0-linux-x86_64.part", package + "extra");
  auto refused = download(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "缓存校验失败（416：part=300005B size=Some(300000)）");
  EXPECT_FALSE(std::filesystem::exists(updates() / "1.2.0-linux-x86_64.part"));
  auto again = download(other);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(read_file(*again), package);
  // A complete part answered 416 is taken as it is.
  const up::PackageDescriptor third = descriptor(package, "1.3.0");
  write_file(updates() / "1.3.0-linux-x86_64.part.meta", up::package_cache_meta_json(third));
  // The request starts at 300000, exactly the package's end, so the server again has nothing to
  // send. What differs from the case above is the part's size, which here equals the expected
  // size.
  write_file(updates() / "1.3.0-linux-x86_64.part", package);
  auto taken = download(third);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(read_file(*taken), package);

  // Other statuses leave the part alone.
  up::PackageDescriptor missing = descriptor(package, "1.4.0");
  missing.url = server.origin() + "/packages/none";
  auto not_found = download(missing);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message, "下载响应异常：HTTP 404 Not Found");
}

TEST_F(UpdaterFlowTest, InstallReplacesTheExecutable) {
  const std::string package = "#!/bin/sh\necho new\n" + package_bytes(50000);
  offer("1.1.0", package);
  const auto record = run(up::update_check_via_loopback(app));
  ASSERT_TRUE(record && *record);
  auto cached = download(descriptor(package));
  ASSERT_TRUE(cached);
  // The installer gets the cached file and the manifest from the check, and verifies the one
  // against the other. The two versions end up in the pending record that the next start reads.
  auto installed = run(up::update_install_via_loopback(app, *cached, (*record)->manifest, "1.0.0", "1.1.0"));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(executable()), package);
  // The replaced executable is kept under a second name. It is removed once the new version has
  // started, as StartupReportIsSentOnce shows.
  EXPECT_EQ(read_file(up::previous_executable_path(executable())), "old executable");
  EXPECT_TRUE(std::filesystem::status(executable()).permissions() != std::filesystem::perms::none);
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(read_file(data_dir() / "update-pending.json"),
            R"({"from_version":"1.0.0","to_version":"1.1.0"})");
  EXPECT_EQ(events_named("update_installed").size(), 1u);
  const auto progress = events_named("update_progress");
  ASSERT_FALSE(progress.empty());
  // The download sent events of the same name earlier, so the last one is looked at. The
  // installer's events have no "attempt" key, which tells them apart from the download's.
  EXPECT_EQ(progress.back().payload.dump(), R"({"received":)" + std::to_string(package.size()) +
                                                R"(,"total":)" + std::to_string(package.size()) + "}");
}

TEST_F(UpdaterFlowTest, BadPackagesAreNeverInstalled) {
  const std::string package = package_bytes(20000);
  std::string tampered = package;
  // Flipping one bit keeps the length at 20000, so the size check has nothing to object to and the
  // signature has to catch the change.
  tampered[100] ^= 1;
  // Each case breaks one thing. In "wrong size" the signature is valid for the 20001 bytes served,
  // while the manifest is made from the 20000-byte package, so only the size can give it away.
  const struct {
    const char* name;
    std::string signature;
    std::string served;
    const char* words;
  } cases[] = {
      {"tampered", keys().sign(package, false, release_comment("1.1.0")), tampered, "signature"},
      {"other key", other_keys().sign(package, false, release_comment("1.1.0")), package, "signature"},
      {"wrong size", keys().sign(package + "x", false, release_comment("1.1.0")), package + "x", "size"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(updates());
    server.set_package(c.served);
    server.set_manifest(200, manifest("1.1.0", package, c.signature));
    const auto record = run(up::update_check_via_loopback(app));
    ASSERT_TRUE(record && *record) << c.name;
    // The file is written straight into the cache, past the download, so that the installer alone
    // has to refuse it.
    const auto cached = updates() / "served.bin";
    std::filesystem::create_directories(updates());
    write_file(cached, c.served);
    auto installed = run(up::update_install_via_loopback(app, cached, (*record)->manifest, "1.0.0", "1.1.0"));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_NE(installed.error().message.find(c.words), std::string::npos) << installed.error().message;
    EXPECT_EQ(read_file(executable()), "old executable") << c.name;
    EXPECT_FALSE(std::filesystem::exists(up::previous_executable_path(executable()))) << c.name;
    // Nothing half-written is left beside the executable.
    for (const auto& entry : std::filesystem::directory_iterator(install_dir()))
      EXPECT_EQ(entry.path(), executable()) << c.name;
  }
  // Checked after the loop, so it covers all the cases at once.
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(UpdaterFlowTest, StartupReportIsSentOnce) {
  // Update from 1.0.0 to 1.1.0: the next start reports it, then stays silent.
  app.version = "1.1.0";
  ASSERT_TRUE(up::write_pending_update(app, {"1.0.0", "1.1.0"}));
  std::filesystem::create_directories(updates());
  write_file(updates() / "1.1.0-linux-x86_64.bin", "x");
  write_file(up::previous_executable_path(executable()), "old executable");
  // The first report is refused. The pending record must survive that, or the update would never
  // be reported, while the cached packages are deleted regardless of the report's outcome.
  server.set_report_status(503);
  run(up::report_update_result(app));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "update-pending.json"));
  EXPECT_FALSE(std::filesystem::exists(updates()));
  server.set_report_status(200);
  run(up::report_update_result(app));
  run(up::report_update_result(app));
  const auto reports = server.report_bodies();
  // Three starts, two reports: the refused one and its repeat. The third start finds the record
  // gone and the version already reported.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], reports[1]);
  const Json body = Json::parse(reports[1]);
  EXPECT_EQ(body["from_version"], "1.0.0");
  EXPECT_EQ(body["to_version"], "1.1.0");
  EXPECT_EQ(body["target"], "linux-x86_64");
  EXPECT_EQ(body["arch"], "x86_64");
  EXPECT_EQ(body["machine_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["result"], "success");
  // The order of the keys is checked as well as their names: sorted by name, "arch" would come
  // first.
  EXPECT_EQ(
      std::vector<std::string>({"from_version", "to_version", "target", "arch", "machine_id", "result"}),
      [&] {
        std::vector<std::string> keys;
        for (const auto& [k, v] : body.items()) keys.push_back(k);
        return keys;
      }());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "update-pending.json"));
  EXPECT_EQ(up::read_last_reported_version(app), "1.1.0");
  EXPECT_FALSE(std::filesystem::exists(up::previous_executable_path(executable())));

  // A failed installer: 1.0.0 starts again with a record to 1.1.0 and last reported 1.0.0.
  app.version = "1.0.0";
  // Replaces the 1.1.0 recorded by the successful report above, so that this start looks like one
  // where 1.0.0 had been running all along.
  up::write_last_reported_version(app, "1.0.0");
  ASSERT_TRUE(up::write_pending_update(app, {"1.0.0", "1.1.0"}));
  run(up::report_update_result(app));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "update-pending.json"));
  // The running version is not the record's target, so the record is dropped without a report and
  // the count stays at two.
  EXPECT_EQ(server.report_bodies().size(), 2u);
}

TEST_F(UpdaterFlowTest, AStartThatCannotFindTheServerFailsItsReportWithoutTheHttpClient) {
  // A fresh installation whose update server has no address (no network, no such host): the
  // report fails as its request would, every start, and maps neither curl nor its TLS library.
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  // Another test in the same process may have loaded curl already, and then its presence below
  // would prove nothing. The check is made only when it was absent here.
  const bool curl_before = base::library_loaded("libcurl.so.4");
  const auto served = app.settings.endpoints;
  // Names under .invalid are reserved and never resolve. The log text below also shows how the
  // report's address is made: the last path segment, latest.json, is replaced by report.
  app.settings.endpoints = {"https://updates.tilvaron.invalid/tilvaron-updates/latest.json"};
  {
    // run() yields no result to look at here, so the log is where the failure can be seen. Nothing
    // stands before the arrow in its text because a fresh installation has no earlier version.
    test_support::LogCapture log;
    run(up::report_update_result(app));
    run(up::report_update_result(app));
    const std::string text = log.text();
    EXPECT_NE(text.find("更新结果上报请求失败（success ->1.0.0）：error sending request for url "
                        "(https://updates.tilvaron.invalid/tilvaron-updates/report): Could not resolve host: "
                        "updates.tilvaron.invalid"),
              std::string::npos)
        << text;
  }
  // A failed report records nothing, and that is what makes the next start try again.
  EXPECT_FALSE(up::read_last_reported_version(app).has_value());
  if (!curl_before) {
    EXPECT_FALSE(base::library_loaded("libcurl.so.4"));
  }

  // The server found again (an address): the same start reports the installation and records it.
  app.settings.endpoints = served;
  server.set_report_status(200);
  run(up::report_update_result(app));
  ASSERT_EQ(server.report_bodies().size(), 1u);
  // Empty for the same reason as in the log text: this reports a first installation, not an
  // update.
  EXPECT_EQ(Json::parse(server.report_bodies()[0])["from_version"], "");
  EXPECT_EQ(up::read_last_reported_version(app), "1.0.0");
}

TEST_F(UpdaterFlowTest, RunInstallsOrReportsItsFailure) {
  // A signature that never matches: four attempts, the cache cleared after each, one report.
  const std::string package = package_bytes(30000);
  server.set_package(package);
  // The package is intact and only signed with a key the updater does not accept, so each attempt
  // downloads it in full and fails at the installation.
  server.set_manifest(
      200, manifest("1.1.0", package, other_keys().sign(package, false, release_comment("1.1.0"))));
  auto failed = run(up::run_update_flow(app));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("安装失败：")) << failed.error().message;
  // Four requests from byte 0 prove that the cache was cleared: a complete package left there
  // would have been reused without a request.
  EXPECT_EQ(server.package_ranges(), std::vector<std::string>(4, "bytes=0-"));
  auto reports = server.report_bodies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Json::parse(reports[0])["result"], "failed_verify");
  EXPECT_EQ(read_file(executable()), "old executable");

  // Withdrawn: no report, an event, success.
  server.set_manifest(204, "");
  auto withdrawn = run(up::run_update_flow(app));
  ASSERT_TRUE(withdrawn) << withdrawn.error().message;
  EXPECT_EQ(*withdrawn, up::UpdateRunEnd::Withdrawn);
  EXPECT_EQ(events_named("update_withdrawn").size(), 1u);

  // A good package: installed in the first attempt.
  offer("1.1.0", package);
  auto done = run(up::run_update_flow(app));
  ASSERT_TRUE(done) << done.error().message;
  // Installed: the application restarts, and the command holds its answer (no null that the page
  // would take for a withdrawn update).
  EXPECT_EQ(*done, up::UpdateRunEnd::Restarting);
  EXPECT_EQ(read_file(executable()), package);
  EXPECT_EQ(restarts.load(), 1);
  // Still the one report of the failed run. A successful run sends none itself; the new version
  // reports it at its next start.
  EXPECT_EQ(server.report_bodies().size(), 1u);
}

TEST_F(UpdaterFlowTest, RunWhoseDownloadsFailReportsFailedDownload) {
  const std::string package = package_bytes(1000);
  // The package and its signature are never reached, because the URLs replaced below lead to a
  // 404.
  Json broken = Json::parse(manifest("1.1.0", package, keys().sign(package)));
  for (auto& [target, entry] : broken["platforms"].items()) entry["url"] = server.origin() + "/packages/none";
  server.set_manifest(200, broken.dump());
  auto failed = run(up::run_update_flow(app));
  ASSERT_FALSE(failed);
  // The run puts its own prefix before the download's message, so both the step and the cause can
  // be read.
  EXPECT_EQ(failed.error().message, "下载失败：下载响应异常：HTTP 404 Not Found");
  const auto reports = server.report_bodies();
  ASSERT_EQ(reports.size(), 1u);
  const Json body = Json::parse(reports[0]);
  EXPECT_EQ(body["from_version"], "1.0.0");
  EXPECT_EQ(body["to_version"], "1.1.0");
  EXPECT_EQ(body["result"], "failed_download");
  // Each of the four attempts begins with a new check, so the manifest is fetched four times
  // although the single report comes at the end.
  EXPECT_EQ(server.manifest_targets().size(), 4u);
}

// A package larger than the disk's free space: the download refuses it as a full disk before it
// asks for a byte, and the run ends at once with the download's text, no later attempt, no report.
TEST_F(UpdaterFlowTest, RunEndsAtOnceWhenTheDiskHasNoRoomForThePackage) {
  const std::string package = package_bytes(1000);
  Json huge = Json::parse(manifest("1.1.0", package, keys().sign(package)));
  // 2 to the 60th is about 1.15 * 10^18 bytes. The 64-bit type is needed for the shift, which
  // would overflow a 32-bit int. The package really served stays at 1000 bytes, so the announced
  // size alone causes the refusal.
  for (auto& [target, entry] : huge["platforms"].items()) entry["size"] = std::uint64_t{1} << 60;
  server.set_package(package);
  server.set_manifest(200, huge.dump());
  auto failed = run(up::run_update_flow(app));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, up::kDiskSpaceText);
  EXPECT_EQ(failed.error().kind, base::ErrorKind::DiskFull);
  // Other failures lead to four checks, as in the test above. A full disk ends the run after the
  // first.
  EXPECT_EQ(server.manifest_targets().size(), 1u) << "no further attempt";
  EXPECT_TRUE(server.package_ranges().empty());
  EXPECT_TRUE(server.report_bodies().empty());
}

TEST_F(UpdaterFlowTest, SecondRunIsRefusedWhileOneRuns) {
  // The failing check sends the first run into its retry delay. Those 300 ms keep it alive while
  // the second is started; the remaining delays are zero so that the test ends soon.
  server.set_manifest(500, "{}");
  app.timings.retry_delays = {std::chrono::milliseconds(300), std::chrono::milliseconds(0),
                              std::chrono::milliseconds(0)};
  // One runtime thread: the first run takes the flag before the second starts.
  auto first = asio::co_spawn(runtime.executor(), up::run_update_flow(app), asio::use_future);
  auto second = run(up::run_update_flow(app));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "更新已在进行中");
  // Waits for the first run to use up its attempts. It works on the fixture's app, so it has to be
  // over before the test ends.
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().message.starts_with("检查更新失败：回环 check 失败：")) << ended.error().message;
  // A run that never got past the check has no target version to report, and a refused run sends
  // nothing either.
  EXPECT_TRUE(server.report_bodies().empty());
}

}  // namespace updater_test
