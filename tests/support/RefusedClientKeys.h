#pragma once

// Client public keys that the X25519 key derivation refuses: points of low
// order (and their non-canonical encodings), whose product with any clamped
// secret is the all-zero point, each also with bit 255 set (X25519 ignores
// that bit). A forged key packet carries one of these to make the server's
// agreement fail.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace talvo::testing {

struct RefusedClientKey {
  std::string name;
  std::array<std::uint8_t, 32> key;
};

inline std::array<std::uint8_t, 32> nearFieldPrime(std::uint8_t lowByte) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0xFF);
  key[0] = lowByte;
  key[31] = 0x7F;
  return key;
}

inline std::vector<RefusedClientKey> refusedClientKeys() {
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  const std::vector<RefusedClientKey> canonical = {
      {"all zeros", {}},
      {"one", one},
      {"order 8, first",
       {0xE0, 0xEB, 0x7A, 0x7C, 0x3B, 0x41, 0xB8, 0xAE, 0x16, 0x56, 0xE3, 0xFA, 0xF1, 0x9F, 0xC4, 0x6A,
        0xDA, 0x09, 0x8D, 0xEB, 0x9C, 0x32, 0xB1, 0xFD, 0x86, 0x62, 0x05, 0x16, 0x5F, 0x49, 0xB8, 0x00}},
      {"order 8, second",
       {0x5F, 0x9C, 0x95, 0xBC, 0xA3, 0x50, 0x8C, 0x24, 0xB1, 0xD0, 0xB1, 0x55, 0x9C, 0x83, 0xEF, 0x5B,
        0x04, 0x44, 0x5C, 0xC4, 0x58, 0x1C, 0x8E, 0x86, 0xD8, 0x22, 0x4E, 0xDD, 0xD0, 0x9F, 0x11, 0x57}},
      {"p - 1", nearFieldPrime(0xEC)},
      {"p", nearFieldPrime(0xED)},
      {"p + 1", nearFieldPrime(0xEE)},
  };
  std::vector<RefusedClientKey> all = canonical;
  for (RefusedClientKey key : canonical) {
    key.name += ", bit 255 set";
    key.key[31] |= 0x80;
    all.push_back(key);
  }
  return all;
}

}  // namespace talvo::testing
