#include "app/runtime/keyring_credentials.hpp"

#include <utility>

namespace app::runtime {
namespace keyring_credentials_detail {

vault::CredentialRead::Outcome outcome_of(shell::KeyringRead::Outcome outcome) {
  switch (outcome) {
    case shell::KeyringRead::Outcome::Found:
      return vault::CredentialRead::Outcome::Found;
    case shell::KeyringRead::Outcome::Absent:
      return vault::CredentialRead::Outcome::Absent;
    case shell::KeyringRead::Outcome::Unavailable:
      break;
  }
  return vault::CredentialRead::Outcome::Unavailable;
}

vault::CredentialCause cause_of(shell::KeyringCause cause) {
  switch (cause) {
    case shell::KeyringCause::Unanswered:
      return vault::CredentialCause::Unanswered;
    case shell::KeyringCause::NoService:
      return vault::CredentialCause::NoService;
    case shell::KeyringCause::Refused:
      break;
  }
  return vault::CredentialCause::Refused;
}

vault::CredentialRead credential_read_of(shell::KeyringRead got) {
  return vault::CredentialRead{outcome_of(got.outcome), std::move(got.secret), std::move(got.error),
                               got.from_fallback, cause_of(got.cause)};
}

}  // namespace keyring_credentials_detail

vault::CredentialRead KeyringCredentials::read(std::string_view user) {
  return keyring_credentials_detail::credential_read_of(keyring_.read(user));
}

void KeyringCredentials::read_each(std::string_view user, vault::CredentialAsking asking,
                                   const std::function<bool(const vault::CredentialRead&)>& visit) {
  const shell::Asking shell_asking =
      asking == vault::CredentialAsking::ThePerson ? shell::Asking::ThePerson : shell::Asking::Never;
  keyring_.read_each(user, shell_asking, [&](const shell::KeyringRead& got) {
    return visit(keyring_credentials_detail::credential_read_of(got));
  });
}

base::Status KeyringCredentials::write(std::string_view user, std::string_view secret) {
  return keyring_.write(user, secret);
}

base::Status KeyringCredentials::remove(std::string_view user) { return keyring_.remove(user); }

vault::CredentialPlace KeyringCredentials::place_of(std::string_view user) {
  switch (keyring_.holder_of(user)) {
    case shell::KeyringHolder::System:
      return vault::CredentialPlace::System;
    case shell::KeyringHolder::File:
      return vault::CredentialPlace::OwnerFile;
    case shell::KeyringHolder::Unknown:
      break;
  }
  return vault::CredentialPlace::Unknown;
}

std::optional<vault::CredentialCause> KeyringCredentials::system_miss_of(std::string_view user) {
  const auto cause = keyring_.system_miss_of(user);
  if (!cause) return std::nullopt;
  return keyring_credentials_detail::cause_of(*cause);
}

}  // namespace app::runtime
