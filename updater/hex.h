// Bytes written as hex digits, for digests.
#pragma once

#include <cstddef>
#include <string>

namespace tollivane {

// `size` bytes at `bytes` as 2 * size lowercase hex digits, first byte first.
inline std::string lowerHex(const unsigned char* bytes, std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace tollivane
