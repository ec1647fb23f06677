#include "agent/app/models/provider_dirs.hpp"

#include <mutex>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/stored_file.hpp"

namespace agent::app {
namespace provider_dirs_detail {

bool has_providers_file(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / kProvidersFileName, ec);
}

// Copies the shared keys of the shared file's providers to the user's entries, then the file
// itself (so that whoever sees the copy finds its keys). Failures leave the copy missing or
// keyless; a keyless provider still borrows the shared key by its endpoint.
void copy_shared_file(const std::filesystem::path& shared, const std::filesystem::path& own,
                      const std::string& user, ApiKeyStore& keys) {
  const auto read = base::read_stored_file(shared / kProvidersFileName);
  if (!read || !*read) return;
  const std::string& text = **read;
  if (auto parsed = parse_provider_file(text)) {
    UserKeyStore user_keys(keys, user);
    for (const auto& provider : parsed->providers) {
      if (provider.has_api_key == false) continue;  // no key to copy
      const ApiKeyLookup found = keys.read(provider.id);
      if (found.state == ApiKeyLookup::State::Found && !found.key.empty())
        (void)user_keys.write(provider.id, found.key);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(own, ec);
  if (ec) return;
  (void)base::write_atomic(own / kProvidersFileName, base::as_bytes(text));
}

}  // namespace provider_dirs_detail

namespace pdd = provider_dirs_detail;

bool plain_user_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // "C:" and the like name a drive elsewhere; keep the rule everywhere.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

std::string UserKeyStore::entry(std::string_view provider_id) const {
  if (!user_) return std::string(provider_id);
  return *user_ + "/" + std::string(provider_id);
}

ApiKeyLookup UserKeyStore::read(std::string_view provider_id) { return base_.read(entry(provider_id)); }

std::vector<ApiKeyLookup> UserKeyStore::read_several(std::span<const std::string> provider_ids) {
  std::vector<std::string> entries;
  for (const auto& id : provider_ids) entries.push_back(entry(id));
  return base_.read_several(entries);
}

std::expected<void, std::string> UserKeyStore::write(std::string_view provider_id, std::string_view key) {
  return base_.write(entry(provider_id), key);
}

std::expected<void, std::string> UserKeyStore::remove(std::string_view provider_id) {
  return base_.remove(entry(provider_id));
}

std::optional<ProvidersDir> providers_load(const ProviderDirs& dirs, ApiKeyStore& keys) {
  std::optional<ProvidersDir> shared;
  if (dirs.shared_dir) shared = ProvidersDir{*dirs.shared_dir, std::nullopt};
  if (!dirs.user_root || !dirs.current_user) return shared;
  const std::optional<std::string> user = dirs.current_user();
  if (!user || !plain_user_component(*user)) return shared;

  ProvidersDir own{*dirs.user_root / *user, *user};
  if (pdd::has_providers_file(own.dir)) return own;
  if (!shared || !pdd::has_providers_file(shared->dir)) return shared;
  {
    // Under the user's providers lock, so that a copy never lands over a file saved meanwhile.
    std::lock_guard guard(providers_lock(own.dir));
    if (!pdd::has_providers_file(own.dir)) pdd::copy_shared_file(shared->dir, own.dir, *user, keys);
  }
  if (pdd::has_providers_file(own.dir)) return own;
  return shared;
}

ProviderFile providers_read_dir(const ProviderDirs& dirs, const ProvidersDir& where, ApiKeyStore& keys,
                                const KeyReads& reads) {
  UserKeyStore user_keys(keys, where.user);
  std::optional<std::filesystem::path> lender;
  if (dirs.shared_dir && *dirs.shared_dir != where.dir) lender = *dirs.shared_dir;
  return load_providers_file(where.dir, lender, user_keys, keys, reads);
}

ProvidersPlace providers_place(const ProviderDirs& dirs, const ProvidersDir& where, UserKeyStore& user_keys,
                               ApiKeyStore& keys) {
  ProvidersPlace place{where.dir, &user_keys, std::nullopt, &keys};
  if (dirs.shared_dir && *dirs.shared_dir != where.dir) place.lender = *dirs.shared_dir;
  return place;
}

}  // namespace agent::app
