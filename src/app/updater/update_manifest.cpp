#include "app/updater/update_manifest.hpp"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/updater/update_basics.hpp"
#include "base/json_reader.hpp"

namespace app::updater {
namespace update_manifest_detail {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const auto core = split(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  SemVer out{*major, *minor, *patch, {}};
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      out.pre.emplace_back(id);
    }
  }
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace update_manifest_detail

namespace umd = update_manifest_detail;

std::string manifest_too_large_text() {
  return "the update manifest is larger than " + std::to_string(kManifestBodyLimit) + " bytes";
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = umd::parse_semver(a), vb = umd::parse_semver(b);
  if (!va || !vb) return std::nullopt;
  return umd::compare(*va, *vb);
}

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string out(endpoint);
  umd::replace_all(out, "{{target}}", kTargetText);
  umd::replace_all(out, "{{current_version}}", current_version);
  return out;
}

std::string insecure_transport_text(std::string_view url) {
  return "the update endpoint `" + std::string(url) +
         "` does not use https (plain http is allowed for loopback only)";
}

base::Result<std::optional<UpdateRecord>> read_manifest(std::string_view body,
                                                        std::string_view current_version) {
  if (body.size() > kManifestBodyLimit) return base::fail(manifest_too_large_text());
  auto parsed = base::parse_json_text(body, base::decode_json_value);
  if (!parsed) return base::fail("the update manifest cannot be read: " + parsed.error().display());
  const base::Json& json = *parsed;
  if (!json.is_object()) return base::fail("the update manifest is not a JSON object");
  auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return base::fail("the update manifest has no version");
  const std::string offered = version->get<std::string>();
  auto newer = compare_versions(offered, current_version);
  if (!newer) return base::fail("the update manifest's version is not a semantic version: " + offered);
  if (*newer <= 0) return std::optional<UpdateRecord>();
  auto platforms = json.find("platforms");
  const std::string missing = std::string("None of the fallback platforms `[\"") + kTargetText +
                              "\"]` were found in the response `platforms` object";
  if (platforms == json.end() || !platforms->is_object()) return base::fail(missing);
  auto entry = platforms->find(kTargetText);
  if (entry == platforms->end() || !entry->is_object()) return base::fail(missing);
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return base::fail(std::string("the update manifest's entry for ") + kTargetText +
                      " lacks its url or signature");
  if (!transport_allowed(url->get<std::string>()))
    return base::fail(insecure_transport_text(url->get<std::string>()));
  UpdateRecord record;
  record.version = offered.starts_with('v') ? offered.substr(1) : offered;
  if (auto notes = json.find("notes"); notes != json.end() && notes->is_string())
    record.notes = notes->get<std::string>();
  if (auto date = json.find("pub_date"); date != json.end() && date->is_string())
    record.date = date->get<std::string>();
  record.download_url = url->get<std::string>();
  record.signature = signature->get<std::string>();
  record.target = kTargetText;
  if (auto size = entry->find("size"); size != entry->end() && size->is_number_unsigned())
    record.size = size->get<std::uint64_t>();
  // Within the reader's nesting budget, so writing it back cannot recurse deeply.
  record.manifest = json.dump();
  return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace app::updater
