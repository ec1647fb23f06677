/*
 * Turns a password into a salted Argon2id text record and checks a password against such a record.
 * Both directions share one cost: the record spells it out, and the check demands the same numbers
 * before it spends time hashing. The check repeats the hash with the record's own salt and
 * compares the two results.
 */
#include "fakes/fake_password.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "crypto/argon2id.hpp"
#include "crypto/random.hpp"

namespace fakes {

namespace fake_password_detail {

// The interactive cost a node would choose for a login password, small enough for the tests'
// many registrations.
constexpr crypto::Argon2idParams kParams{19456, 2, 1};
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

// Keeps empty parts, so "a$$b" gives three, and text without the separator gives one. The parts
// are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto cut = text.find(at);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

// The number must fill the rest of the part: "m=19456" after "m=" gives 19456, while "m=", "m=-1",
// "m=5x" and a value past 32 bits fail. `out` may have changed even on false, as with "m=5x".
bool number_after(std::string_view part, std::string_view name, std::uint32_t& out) {
  if (!part.starts_with(name)) return false;
  part.remove_prefix(name.size());
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
  return error == std::errc() && end == part.data() + part.size();
}

}  // namespace fake_password_detail

std::string fake_password_record(std::string_view password) {
  namespace d = fake_password_detail;
  // A new salt each time makes two records of one password differ, so records cannot be compared
  // as text.
  const base::Bytes salt = crypto::random_bytes(d::kSaltSize);
  std::array<std::uint8_t, d::kHashSize> hash{};
  // The empty record returned on failure splits into one part, not five, and so matches no
  // password.
  if (!crypto::argon2id(d::kParams, base::as_bytes(password), salt, hash)) return {};
  return "argon2id$v=19$m=" + std::to_string(d::kParams.memory_kib) +
         ",t=" + std::to_string(d::kParams.passes) + ",p=" + std::to_string(d::kParams.lanes) + "$" +
         base::base64_encode(salt) + "$" + base::base64_encode(hash);
}

bool fake_password_matches(std::string_view record, std::string_view password) {
  namespace d = fake_password_detail;
  const auto parts = d::split(record, '$');
  if (parts.size() != 5 || parts[0] != "argon2id" || parts[1] != "v=19") return false;
  const auto cost = d::split(parts[2], ',');
  crypto::Argon2idParams params;
  if (cost.size() != 3 || !d::number_after(cost[0], "m=", params.memory_kib) ||
      !d::number_after(cost[1], "t=", params.passes) || !d::number_after(cost[2], "p=", params.lanes))
    return false;
  // Only the cost this node writes: another (a state file it did not write) could hold the node for
  // a minute at each log-in attempt.
  if (params.memory_kib != d::kParams.memory_kib || params.passes != d::kParams.passes ||
      params.lanes != d::kParams.lanes)
    return false;
  const auto salt = base::base64_decode(parts[3]);
  const auto want = base::base64_decode(parts[4]);
  // The comparison below reads kHashSize bytes from `want`, so a shorter hash must be turned away
  // first.
  if (!salt || !want || want->size() != d::kHashSize) return false;
  std::array<std::uint8_t, d::kHashSize> got{};
  if (!crypto::argon2id(params, base::as_bytes(password), *salt, got)) return false;
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of the hash was right.
  return sodium_memcmp(got.data(), want->data(), got.size()) == 0;
}

}  // namespace fakes
