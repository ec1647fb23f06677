// Installation of a cached package through the loopback package server: the prepared manifest
// points every platform's package at the server, the pending record is written, and this
// platform's updater checks, downloads, verifies and installs from the server; success restarts
// the application.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "app/updater/update_basics.hpp"
#include "base/result.hpp"

namespace app::updater {

inline constexpr const char* kLoopbackNoUpdateText = "回环 check 意外返回无更新（自造 latest 不可能 204）";
inline constexpr std::chrono::seconds kInstallRequestTimeout{60};

// A copy of the manifest whose platform entries with a string "url" point at
// "http://127.0.0.1:<port>/artifact"; compact. A text that is not JSON is returned unchanged.
std::string rewrite_manifest(const std::string& manifest, std::uint16_t port);

// Returns on failure only (its text); on success the application has been asked to restart and
// the answer is success.
boost::asio::awaitable<base::Status> update_install_via_loopback(const UpdaterApp& app,
                                                                 std::filesystem::path package,
                                                                 std::string manifest,
                                                                 std::string from_version,
                                                                 std::string to_version);

}  // namespace app::updater
