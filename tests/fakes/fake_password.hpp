// How the stand-in home node keeps a password: only as its Argon2id record
// ("argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt, base64>$<hash, base64>"), as a home node
// keeps it, never the password itself.
#pragma once

#include <string>
#include <string_view>

namespace fakes {

// A record of `password` under a new random salt. Slow by design (tens of milliseconds).
std::string fake_password_record(std::string_view password);

// Whether `password` is the one `record` was made from; false for a record that does not read or
// that asks for another cost than the one fake_password_record uses.
bool fake_password_matches(std::string_view record, std::string_view password);

}  // namespace fakes
