// The release manifest as this platform's updater reads it, and the version order it decides by.
//
// Manifest: {"version", "notes", "pub_date", "platforms": {target: {"url", "signature", "size"}}}.
// It comes from the update server (through the check proxy) and is read by the strict JSON reader,
// so no manifest nests deeper than that reader's budget; a body over kManifestBodyLimit is not read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app::updater {

// The largest manifest body read from the network (the check proxy's upstream answer and the
// updater's own request); a manifest is a few kilobytes.
inline constexpr std::size_t kManifestBodyLimit = std::size_t{1} << 20;

// An offered release as the manifest describes it for this target.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string date;
  std::string download_url;
  std::string signature;
  std::string target;
  std::optional<std::uint64_t> size;
  // The manifest as received, compact JSON.
  std::string manifest;
  std::chrono::milliseconds download_timeout{0};
};

// The refusal of a body over kManifestBodyLimit.
std::string manifest_too_large_text();

// Semantic versions ("1.2.3", "v1.2.3-beta.1+build"): negative, zero or positive as a is older,
// the same or newer than b; absent when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The endpoint template with "{{target}}" and "{{current_version}}" filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// Why a URL's transport is refused (plain http to a host that is not a loopback one).
std::string insecure_transport_text(std::string_view url);

// Reads a manifest: an update when it offers a version newer than `current_version` for this
// target, nothing when it does not; an error text when it cannot be read (a body that is not
// JSON gives the reader's text, "recursion limit exceeded" for one nested too deep).
base::Result<std::optional<UpdateRecord>> read_manifest(std::string_view body,
                                                        std::string_view current_version);

}  // namespace app::updater
