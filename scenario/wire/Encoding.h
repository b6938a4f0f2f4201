// Whole numbers and variable-length numbers as bytes: what every field
// type, the codec and the framing write and read with. Inline: they run
// once a field of every record sent and received.
//
// Pure functions on byte arrays; any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Scenario.h"

namespace scenario {

// Whole numbers of 1..8 bytes in either order: copied as the host holds
// them and turned round for the other order (the host's order is known
// when compiled).
inline void PutNumberAt(uint8_t* at, uint64_t v, int width, Order order) {
  const size_t n = static_cast<size_t>(width);
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  if (!hostOrder) v = __builtin_bswap64(v) >> (64 - 8 * width);
  const uint8_t* from = reinterpret_cast<const uint8_t*>(&v);
  if constexpr (std::endian::native == std::endian::big) from += 8 - n;
  switch (n) {
    case 1: std::memcpy(at, from, 1); break;
    case 2: std::memcpy(at, from, 2); break;
    case 4: std::memcpy(at, from, 4); break;
    case 8: std::memcpy(at, from, 8); break;
    default: std::memcpy(at, from, n); break;
  }
}

inline void PutNumber(std::vector<uint8_t>& out, uint64_t v, int width, Order order) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(width));
  PutNumberAt(out.data() + at, v, width, order);
}

// `in` holds at least `width` bytes. The usual widths are loaded whole,
// the others a byte at a time.
inline uint64_t GetNumber(std::span<const uint8_t> in, int width, Order order) {
  const size_t n = static_cast<size_t>(width);
  const uint8_t* p = in.data();
  const auto load = [p](auto word) {
    std::memcpy(&word, p, sizeof word);
    return static_cast<uint64_t>(word);
  };
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    switch (n) {
      case 1: v = p[0]; break;
      case 2: v = load(uint16_t{}); break;
      case 4: v = load(uint32_t{}); break;
      case 8: v = load(uint64_t{}); break;
      default:
        for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
        break;
    }
  } else {
    for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * (n - 1 - i));
  }
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  return hostOrder ? v : __builtin_bswap64(v) >> (64 - 8 * width);
}

// 7 bits a byte, low first, the high bit set on all but the last.
inline constexpr size_t kMostVarintBytes = 10;

// Writes `v` at `at`, which has room for kMostVarintBytes; returns the
// bytes written.
inline size_t PutVarintAt(uint8_t* at, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    at[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  at[n++] = static_cast<uint8_t>(v);
  return n;
}

inline void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t bytes[kMostVarintBytes];
  const size_t n = PutVarintAt(bytes, v);
  out.insert(out.end(), bytes, bytes + n);
}

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// 0: not one (longer than `mostBytes`, or cut short); else its bytes.
inline size_t GetVarint(std::span<const uint8_t> in, int mostBytes, uint64_t* v) {
  *v = 0;
  const size_t most = std::min<size_t>(static_cast<size_t>(mostBytes), kMostVarintBytes);
  for (size_t i = 0; i < most && i < in.size(); ++i) {
    *v |= uint64_t{in[i] & 0x7fu} << (7 * i);
    if ((in[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

}  // namespace scenario
