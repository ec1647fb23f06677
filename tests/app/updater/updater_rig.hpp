// The updater's tests: a runtime, a data directory and an install directory of their own, an
// updater handle whose events and restarts are recorded, a minisign key pair made by the test and
// a helper that signs files with it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/updater/update_basics.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_update_server.hpp"
#include "support/temp_dir.hpp"

namespace updater_test {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;
namespace up = app::updater;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string base64_of(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(n >> k) & 63];
  }
  if (i < text.size()) {
    unsigned n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A release's trusted comment: minisign's own fields and the version the package is.
inline std::string release_comment(const std::string& version) {
  return "timestamp:1767225600\tfile:tilvaron\tversion:" + version;
}

// A minisign key pair in its own directory (no password).
class KeyPair {
 public:
  explicit KeyPair(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string command = "minisign -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" +
                                (dir_ / "key.sec").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  }
  // The public key file, base64-encoded on one line, as the settings hold it.
  std::string public_key() const { return base64_of(read_file(dir_ / "key.pub")); }
  // The signature file of `data`, base64-encoded; `legacy` signs the data itself ("Ed"). The
  // trusted comment is minisign's own unless one is given.
  std::string sign(const std::string& data, bool legacy = false, const std::string& comment = "") const {
    const auto file = dir_ / "data.bin";
    write_file(file, data);
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") +
                                (comment.empty() ? std::string() : "-t '" + comment + "' ") + "-s '" +
                                (dir_ / "key.sec").string() + "' -m '" + file.string() + "' -x '" +
                                (dir_ / "data.minisig").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return base64_of(read_file(dir_ / "data.minisig"));
  }

 private:
  std::filesystem::path dir_;
};

struct Event {
  std::string name;
  Json payload;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    std::filesystem::create_directories(data_dir());
    std::filesystem::create_directories(install_dir());
    write_file(executable(), "old executable");
    app.executor = runtime.executor();
    app.blocking = runtime.blocking_executor();
    app.version = "1.0.0";
    app.settings.endpoints = {
        server.origin() +
        "/tilvaron-updates/latest.json?target={{target}}&current_version={{current_version}}"};
    app.settings.pubkey = keys().public_key();
    app.data_dir = [dir = data_dir()]() -> base::Result<std::filesystem::path> { return dir; };
    app.emit = [this](std::string_view name, const base::Json& payload) {
      std::lock_guard lock(events_lock);
      events.push_back({std::string(name), Json::parse(payload.dump())});
    };
    app.executable = executable();
    app.restart = [this] { ++restarts; };
    app.timings.retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                std::chrono::milliseconds(0)};
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  std::filesystem::path data_dir() const { return temp.path() / "data"; }
  std::filesystem::path install_dir() const { return temp.path() / "install"; }
  std::filesystem::path executable() const { return install_dir() / "tilvaron"; }
  std::filesystem::path updates() const { return data_dir() / "updates"; }

 public:
  // One key pair for the whole test program: making one takes a process start.
  static const KeyPair& keys() {
    static test_support::TempDir dir;
    static KeyPair pair(dir.path() / "project");
    return pair;
  }
  static const KeyPair& other_keys() {
    static test_support::TempDir dir;
    static KeyPair pair(dir.path() / "other");
    return pair;
  }

 protected:
  // A manifest offering `version` with the package on the fake server.
  std::string manifest(const std::string& version, const std::string& package,
                       const std::string& signature) const {
    Json entry = {{"url", server.package_url()}, {"signature", signature}, {"size", package.size()}};
    Json out = {{"version", version},
                {"notes", "修复若干问题"},
                {"pub_date", "2026-12-01T00:00:00Z"},
                {"platforms", {{"windows-x86_64", entry}, {"linux-x86_64", entry}}}};
    return out.dump();
  }

  void offer(const std::string& version, const std::string& package, bool legacy = false) {
    server.set_package(package);
    server.set_manifest(200,
                        manifest(version, package, keys().sign(package, legacy, release_comment(version))));
  }

  std::vector<Event> events_named(const std::string& name) {
    std::lock_guard lock(events_lock);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }

  test_support::TempDir temp;
  fakes::FakeUpdateServer server;
  up::UpdaterApp app;
  std::mutex events_lock;  // guards events
  std::vector<Event> events;
  std::atomic<int> restarts{0};
  // Last, so that it stops before what its tasks touch goes away.
  base::Runtime runtime;
};

// A package of `n` bytes that differ from place to place.
inline std::string package_bytes(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return out;
}

}  // namespace updater_test
