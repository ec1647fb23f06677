#include "p2p/node_id.hpp"

#include <boost/multiprecision/cpp_int.hpp>

#include "base/encoding.hpp"

namespace p2p {

namespace node_id_detail {

namespace mp = boost::multiprecision;

// Arithmetic modulo p = 2^255 - 19, the field of Curve25519.
const mp::cpp_int& field_prime() {
  static const mp::cpp_int p = (mp::cpp_int(1) << 255) - 19;
  return p;
}

mp::cpp_int field_inverse(const mp::cpp_int& x) { return mp::powm(x, field_prime() - 2, field_prime()); }

// d = -121665 / 121666, the curve constant of Edwards25519.
const mp::cpp_int& curve_d() {
  static const mp::cpp_int d = [] {
    const auto& p = field_prime();
    return ((p - 121665) * field_inverse(mp::cpp_int(121666))) % p;
  }();
  return d;
}

}  // namespace node_id_detail

std::string node_id_hex(const NodeId& id) { return base::hex_encode(id); }

bool is_valid_public_key(std::span<const std::uint8_t, kNodeIdSize> key) {
  namespace mp = boost::multiprecision;
  using namespace node_id_detail;
  // The encoding is y (little-endian, 255 bits) and the sign of x in the top bit.
  // The point exists when x^2 = (y^2 - 1) / (d*y^2 + 1) has a square root.
  mp::cpp_int y = 0;
  for (std::size_t i = kNodeIdSize; i-- > 0;) {
    const std::uint8_t byte = i == kNodeIdSize - 1 ? key[i] & 0x7f : key[i];
    y = (y << 8) | byte;
  }
  const auto& p = field_prime();
  y %= p;
  const mp::cpp_int yy = (y * y) % p;
  const mp::cpp_int u = (yy + p - 1) % p;
  const mp::cpp_int v = (curve_d() * yy + 1) % p;
  if (u == 0) return true;  // x = 0
  if (v == 0) return false;
  const mp::cpp_int xx = (u * field_inverse(v)) % p;
  // Euler's criterion: a non-zero square has xx^((p-1)/2) = 1.
  return mp::powm(xx, (p - 1) / 2, p) == 1;
}

}  // namespace p2p
