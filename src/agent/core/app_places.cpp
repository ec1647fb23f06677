#include "agent/core/app_places.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <sys/stat.h>

#include "agent/core/guards.hpp"

namespace agent {

namespace app_places_detail {

namespace fs = std::filesystem;

// A place with the two forms a path is compared in.
struct HeldPlace {
  AppPlace place;
  fs::path normal;  // lexically normalised
  fs::path real;    // where its links lead; empty when that cannot be told
};

// The places, and the last names of the secret ones (a walk asks by name for every entry).
struct Places : std::vector<HeldPlace> {
  std::vector<std::string> secret_names;
};

struct PlacesSlot {
  std::shared_mutex app_places_lock;
  std::shared_ptr<const Places> places;
};

PlacesSlot& places_slot() {
  static PlacesSlot slot;
  return slot;
}

std::shared_ptr<const Places> current_places() {
  auto& slot = places_slot();
  std::shared_lock lock(slot.app_places_lock);
  return slot.places;
}

fs::path real_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return {};
  return out;
}

// `path` at or below `top`, component by component; the part below it in `rest`.
bool below(const fs::path& path, const fs::path& top, fs::path* rest = nullptr) {
  if (top.empty() || path.empty()) return false;
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t) {
    if (t->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *t) return false;
    ++p;
  }
  if (rest) {
    fs::path out;
    for (; p != path.end(); ++p)
      if (!p->empty()) out /= *p;
    *rest = std::move(out);
  }
  return true;
}

// `path` held by the place `held`: at or below it, or for a place named by a beginning, a file of
// its folder whose name begins so.
bool held_by(const fs::path& path, const HeldPlace& held, const fs::path& top, fs::path* rest) {
  if (!held.place.prefix) return below(path, top, rest);
  if (top.empty() || path.empty() || path.parent_path() != top.parent_path() ||
      !path.filename().string().starts_with(top.filename().string()))
    return false;
  if (rest) *rest = fs::path();
  return true;
}

bool strictly_below(const fs::path& path, const fs::path& top) {
  fs::path rest;
  return below(path, top, &rest) && !rest.empty();
}

// The two forms of a path as the system will reach it: a relative path counts from the process's
// folder, as the system resolves it.
struct Forms {
  fs::path normal;
  fs::path real;
};

Forms forms_of(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  return Forms{normalize_path(absolute), real_of(absolute)};
}

// The place holding the path and the part below it, or null.
const HeldPlace* holding(const std::vector<HeldPlace>& places, const Forms& target,
                         const std::vector<Forms>& roots, fs::path& rest) {
  const HeldPlace* best = nullptr;
  std::size_t best_depth = 0;
  for (const HeldPlace& held : places) {
    fs::path below_text;
    fs::path below_real;
    const bool by_text = held_by(target.normal, held, held.normal, &below_text);
    const bool by_real = held_by(target.real, held, held.real, &below_real);
    if (!by_text && !by_real) continue;
    if (!held.place.secret) {
      // A work root below the place (the default workspace in the data folder) keeps its files.
      bool exempt = false;
      for (const Forms& root : roots) {
        if ((by_text && below(target.normal, root.normal) && strictly_below(root.normal, held.normal)) ||
            (by_real && below(target.real, root.real) && strictly_below(root.real, held.real)))
          exempt = true;
      }
      if (exempt) continue;
    }
    const std::size_t depth = static_cast<std::size_t>(std::distance(held.normal.begin(), held.normal.end()));
    if (best && depth <= best_depth) continue;
    best = &held;
    best_depth = depth;
    rest = by_text ? below_text : below_real;
  }
  return best;
}

// A file as the system knows it, whatever name leads to it (a hard link, a mount of its folder).
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The secret place that is the target itself or one of its folders by identity, asked of each
// store as it stands now (a store made after the start counts), with the part below it in `rest`.
const HeldPlace* secret_by_identity(const std::vector<HeldPlace>& places, const fs::path& target,
                                    fs::path& rest) {
  std::vector<std::pair<FileId, const HeldPlace*>> ids;
  for (const HeldPlace& held : places)
    if (held.place.secret)
      if (auto id = id_of(held.normal)) ids.emplace_back(*id, &held);
  if (ids.empty() || target.empty()) return nullptr;
  fs::path at = target;
  fs::path below_at;
  for (;;) {
    if (auto id = id_of(at)) {
      for (const auto& [secret_id, held] : ids)
        if (secret_id == *id) {
          rest = below_at;
          return held;
        }
    }
    if (!at.has_relative_path()) return nullptr;
    below_at = below_at.empty() ? at.filename() : at.filename() / below_at;
    at = at.parent_path();
  }
}

std::string display_of(const HeldPlace& held, const fs::path& rest) {
  fs::path shown = held.place.shown.empty() ? fs::path() : fs::path(held.place.shown);
  if (!rest.empty()) shown /= rest;
  std::string text = shown.empty() ? held.normal.string() : shown.generic_string();
  return text;
}

std::string secret_words(const HeldPlace& held, const fs::path& rest) {
  std::string words = "「" + display_of(held, rest) + "」是本应用保存密钥或令牌的文件";
  if (!held.place.what.empty()) words += "（" + held.place.what + "）";
  return words + "，任何工具都不能读取或改写它";
}

}  // namespace app_places_detail

namespace apd = app_places_detail;

void set_app_places(std::vector<AppPlace> places) {
  auto held = std::make_shared<apd::Places>();
  for (AppPlace& place : places) {
    if (!place.path.is_absolute()) continue;
    apd::HeldPlace entry;
    entry.normal = normalize_path(place.path);
    entry.real = apd::real_of(entry.normal);
    if (place.secret) {
      for (const auto* form : {&entry.normal, &entry.real})
        if (!form->empty()) held->secret_names.push_back(form->filename().string());
    }
    entry.place = std::move(place);
    held->push_back(std::move(entry));
  }
  std::shared_ptr<const apd::Places> next = held->empty() ? nullptr : std::move(held);
  auto& slot = apd::places_slot();
  std::unique_lock lock(slot.app_places_lock);
  std::swap(slot.places, next);
  lock.unlock();  // the previous list goes outside the lock
}

std::optional<AppPlaceHit> app_place_hit(const std::filesystem::path& path,
                                         const std::vector<std::filesystem::path>& roots) {
  const auto places = apd::current_places();
  if (!places || path.empty()) return std::nullopt;
  std::vector<apd::Forms> root_forms;
  for (const auto& root : roots) root_forms.push_back(apd::forms_of(root));
  std::filesystem::path rest;
  const apd::Forms target = apd::forms_of(path);
  const apd::HeldPlace* held = apd::holding(*places, target, root_forms, rest);
  if (!held || !held->place.secret) {
    std::filesystem::path below_secret;
    if (const apd::HeldPlace* secret = apd::secret_by_identity(*places, target.normal, below_secret))
      return AppPlaceHit{apd::secret_words(*secret, below_secret), true};
  }
  if (!held) return std::nullopt;
  if (held->place.secret) return AppPlaceHit{apd::secret_words(*held, rest), true};
  std::string words = held->place.what.empty() ? "这会改动本应用的数据：" : "这会改动本应用的设置：";
  words += apd::display_of(*held, rest);
  if (!held->place.what.empty()) words += "（" + held->place.what + "）";
  return AppPlaceHit{std::move(words), false};
}

std::optional<std::string> app_secret_refusal(const std::filesystem::path& path) {
  const auto places = apd::current_places();
  if (!places || path.empty()) return std::nullopt;
  const apd::Forms target = apd::forms_of(path);
  for (const apd::HeldPlace& held : *places) {
    if (!held.place.secret) continue;
    std::filesystem::path rest;
    if (apd::held_by(target.normal, held, held.normal, &rest) ||
        apd::held_by(target.real, held, held.real, &rest))
      return "拒绝：" + apd::secret_words(held, rest);
  }
  std::filesystem::path rest;
  if (const apd::HeldPlace* held = apd::secret_by_identity(*places, target.normal, rest))
    return "拒绝：" + apd::secret_words(*held, rest);
  return std::nullopt;
}

bool app_secret_file(const struct stat& st) {
  const auto places = apd::current_places();
  if (!places) return false;
  const apd::FileId id{st.st_dev, st.st_ino};
  for (const apd::HeldPlace& held : *places)
    if (held.place.secret && apd::id_of(held.normal) == id) return true;
  return false;
}

bool app_secret_name(std::string_view name) {
  const auto places = apd::current_places();
  if (!places) return false;
  if (std::ranges::find(places->secret_names, name) != places->secret_names.end()) return true;
  return std::ranges::any_of(*places, [name](const apd::HeldPlace& held) {
    return held.place.secret && held.place.prefix && name.starts_with(held.normal.filename().string());
  });
}

// A path's lexical normal form: "." and empty parts dropped, ".." taking the part before it (never
// above the root). Beside the places, as the fuzz targets take this unit alone.
std::filesystem::path normalize_path(const std::filesystem::path& path) {
  std::filesystem::path out = path.root_path();
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (const auto& part : parts) out /= part;
  return out;
}

}  // namespace agent
