// Where the model settings live. Everybody shares one model configuration directory, except a
// logged-in portal user when the application keeps per-user directories: that user gets a
// directory of their own under the per-user root, made by copying the shared providers.json (and
// the shared API keys) the first time it is resolved; from then on the two go their own ways.
//
// API keys are kept in the key store by provider id. A user's own directory keeps its keys under
// "<user>/<provider id>", so that one user's key change never reaches the shared file's key or
// another user's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/api_key_store.hpp"
#include "agent/model/providers_file.hpp"
#include "agent/model/providers_store.hpp"

namespace agent::app {

struct ProviderDirs {
  // Where providers.json lives when no per-user directory applies; the seed of every user's copy.
  std::optional<std::filesystem::path> shared_dir;
  // The parent of the per-user directories; none: there are none.
  std::optional<std::filesystem::path> user_root;
  // The logged-in portal user's name, copied under "current_user lock" and released at once; none
  // when nobody is logged in. Never called with a providers lock held by the caller's own
  // resolution (the directory is resolved before that lock is taken).
  std::function<std::optional<std::string>()> current_user;
};

// A resolved model configuration directory; `user` is set when it is that user's own directory.
struct ProvidersDir {
  std::filesystem::path dir;
  std::optional<std::string> user;
};

// Whether a user name may name a directory: one plain path component (not empty, ".", "..", no
// "/" or "\\", no drive prefix, no NUL).
bool plain_user_component(std::string_view name);

// The key store a directory's providers use: the store itself for the shared directory, else the
// user's own entries "<user>/<provider id>".
class UserKeyStore final : public ApiKeyStore {
 public:
  UserKeyStore(ApiKeyStore& base, std::optional<std::string> user) : base_(base), user_(std::move(user)) {}

  ApiKeyLookup read(std::string_view provider_id) override;
  std::vector<ApiKeyLookup> read_several(std::span<const std::string> provider_ids) override;
  std::expected<void, std::string> write(std::string_view provider_id, std::string_view key) override;
  std::expected<void, std::string> remove(std::string_view provider_id) override;

 private:
  std::string entry(std::string_view provider_id) const;

  ApiKeyStore& base_;
  std::optional<std::string> user_;
};

// The model configuration directory (`providers_load`): the user's own directory when it holds a
// providers.json or one could be copied there from the shared directory (the shared keys copied
// with it), else the shared directory, else none. Never fails: failures of the copy fall back to
// the shared directory.
std::optional<ProvidersDir> providers_load(const ProviderDirs& dirs, ApiKeyStore& keys);

// The providers file of a resolved directory (`providers_read_dir`), with the shared directory's
// file lending keys when it is another directory; only the keys `reads` names are read. Never fails.
ProviderFile providers_read_dir(const ProviderDirs& dirs, const ProvidersDir& where, ApiKeyStore& keys,
                                const KeyReads& reads);

// The place of one read-change-write of that file: its directory and the user's keys, lent keys
// from the shared directory's own. `user_keys` must outlive the place.
ProvidersPlace providers_place(const ProviderDirs& dirs, const ProvidersDir& where, UserKeyStore& user_keys,
                               ApiKeyStore& keys);

}  // namespace agent::app
