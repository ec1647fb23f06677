// Value encodings that the XLS (BIFF8) and XLSB (BIFF12) records share.
#pragma once

#include <cstdint>
#include <cstring>

#include "agent/office/spreadsheet.hpp"

namespace agent::office {

// An RK number: bit 1 marks a 30-bit integer (else the top 30 bits of a double), bit 0 a value
// stored × 100.
inline double rk_number(std::uint32_t rk) {
  double v = 0;
  if ((rk & 0x02) != 0) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x01) != 0 ? v / 100 : v;
}

// The error of a BErr code; an unknown code reads as #VALUE!.
inline CellError biff_error(std::uint32_t code) {
  switch (code) {
    case 0x00:
      return CellError::Null;
    case 0x07:
      return CellError::Div0;
    case 0x0F:
      return CellError::Value;
    case 0x17:
      return CellError::Ref;
    case 0x1D:
      return CellError::Name;
    case 0x24:
      return CellError::Num;
    case 0x2A:
      return CellError::NA;
    case 0x2B:
      return CellError::GettingData;
    default:
      return CellError::Value;
  }
}

}  // namespace agent::office
