// The download reads the answer's status before it touches the cache: progress counts the bytes
// in the ".part" file against the answer's own total, and an answer that never came, or came
// with another status, leaves the cache files as they were.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/updater/update_download.hpp"
#include "net/http_client.hpp"
#include "updater_rig.hpp"

namespace updater_test {

class UpdaterDownloadProgress : public UpdaterTest {
 protected:
  base::Result<std::filesystem::path> download(const up::PackageDescriptor& package, std::uint32_t attempt) {
    net::HttpClient client(runtime.executor());
    return run(
        up::update_download_package(app, {client, std::chrono::milliseconds(20000)}, package, attempt));
  }
  std::vector<Event> progress() { return events_named("update_progress"); }
  void forget_events() {
    std::lock_guard lock(events_lock);
    events.clear();
  }
  // A package of 1000000 bytes whose first download breaks off after 400000 bytes.
  up::PackageDescriptor cut_at_400000() {
    server.set_package(package);
    server.cut_next_package_after(400000);
    const up::PackageDescriptor descriptor{package.size(), "1.1.0", server.package_url()};
    EXPECT_FALSE(download(descriptor, 1));
    EXPECT_EQ(std::filesystem::file_size(part()), 400000u);
    forget_events();
    return descriptor;
  }
  std::filesystem::path part() const { return updates() / "1.1.0-linux-x86_64.part"; }
  std::filesystem::path meta() const { return updates() / "1.1.0-linux-x86_64.part.meta"; }

  const std::string package = package_bytes(1000000, 'p');
};

TEST_F(UpdaterDownloadProgress, ResumeAnsweredWithTheWholePackageCountsFromZero) {
  const auto descriptor = cut_at_400000();
  server.ignore_ranges(true);
  // The whole package again, broken off: the part holds its first bytes, not the old part
  // followed by them.
  server.cut_next_package_after(300000);
  ASSERT_FALSE(download(descriptor, 2));
  EXPECT_EQ(read_file(part()), package.substr(0, 300000));
  forget_events();

  auto done = download(descriptor, 2);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(*done), package);
  EXPECT_EQ(server.package_ranges(),
            (std::vector<std::string>{"bytes=0-", "bytes=400000-", "bytes=300000-"}));
  const auto events = progress();
  ASSERT_GE(events.size(), 4u);
  // The first event comes once 256 KiB of the new answer are in, counted from byte 0.
  EXPECT_GE(events.front().payload["received"].get<std::uint64_t>(), 262144u);
  EXPECT_LT(events.front().payload["received"].get<std::uint64_t>(), 300000u);
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_GT(e.payload["received"].get<std::uint64_t>(), last) << e.payload.dump();
    EXPECT_EQ(e.payload["total"], 1000000) << e.payload.dump();
    EXPECT_EQ(e.payload["attempt"], 2) << e.payload.dump();
    last = e.payload["received"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back().payload.dump(), R"({"received":1000000,"total":1000000,"attempt":2})");
  EXPECT_FALSE(std::filesystem::exists(part()));
  EXPECT_EQ(read_file(meta()), up::package_cache_meta_json(descriptor));
}

TEST_F(UpdaterDownloadProgress, UnknownRangeTotalGivesNullTotals) {
  const auto descriptor = cut_at_400000();
  server.hide_range_total(true);
  auto done = download(descriptor, 3);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(*done), package);
  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  // Resumed: the bytes already held count, and the answer announces no total.
  EXPECT_GE(events.front().payload["received"].get<std::uint64_t>(), 400000u + 262144u);
  for (const auto& e : events) EXPECT_TRUE(e.payload["total"].is_null()) << e.payload.dump();
  EXPECT_EQ(events.back().payload.dump(), R"({"received":1000000,"total":null,"attempt":3})");
}

TEST_F(UpdaterDownloadProgress, NoAnswerOrAnotherStatusLeavesTheCacheAsItWas) {
  // A port nobody listens on: bound, read and closed again.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/p";

  const struct {
    const char* name;
    std::string url;
    const char* error_start;
  } answers[] = {
      {"failed connect", closed_port, "连接失败："},
      {"404", server.origin() + "/packages/none", "下载响应异常：HTTP 404 Not Found"},
  };
  for (const auto& a : answers) {
    for (bool partial : {false, true}) {
      SCOPED_TRACE(std::string(a.name) + (partial ? ", partial cache" : ", empty cache"));
      std::filesystem::remove_all(updates());
      const up::PackageDescriptor descriptor{package.size(), "1.1.0", a.url};
      if (partial) {
        std::filesystem::create_directories(updates());
        write_file(meta(), up::package_cache_meta_json(descriptor));
        write_file(part(), package.substr(0, 100000));
      }
      auto failed = download(descriptor, 1);
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message.starts_with(a.error_start)) << failed.error().message;
      EXPECT_TRUE(progress().empty());
      if (partial) {
        EXPECT_EQ(read_file(meta()), up::package_cache_meta_json(descriptor));
        EXPECT_EQ(read_file(part()), package.substr(0, 100000));
      } else {
        EXPECT_FALSE(std::filesystem::exists(meta()));
        EXPECT_FALSE(std::filesystem::exists(part()));
      }
      EXPECT_FALSE(std::filesystem::exists(updates() / "1.1.0-linux-x86_64.bin"));
    }
  }
}

}  // namespace updater_test
