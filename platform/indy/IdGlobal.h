// Network byte order for the 4-byte byte count that opens every frame: the
// one place that codes it, for the socket pack and the record codec alike.
#pragma once

#include <array>
#include <cstdint>

inline std::array<uint8_t, 4> HostToNetwork32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

inline uint32_t NetworkToHost32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
         uint32_t(bytes[3]);
}
