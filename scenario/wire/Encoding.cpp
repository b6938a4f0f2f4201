// Whole numbers, variable-length numbers and checksums as bytes: what
// every field type writes and reads with.
#include <algorithm>
#include <bit>
#include <cstring>

#include "FieldType.h"

namespace scenario {

// Copied as the host holds them and turned round for the other order (the
// host's order is known when compiled).
void PutNumber(std::vector<uint8_t>& out, uint64_t v, int width, Order order) {
  const size_t at = out.size();
  const size_t n = static_cast<size_t>(width);
  out.resize(at + n);
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  // Swapping all 8 bytes leaves the wanted ones at the top, and the shift brings them down: 0x1234
  // at width 2 becomes 0x3412. Width must be 1 to 8, as 0 would shift by 64.
  if (!hostOrder) v = __builtin_bswap64(v) >> (64 - 8 * width);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, &v, n);
  } else {
    // A big-endian host keeps the low bytes last, hence the skip of 8 - n.
    std::memcpy(out.data() + at, reinterpret_cast<const uint8_t*>(&v) + 8 - n, n);
  }
}

// Reads `width` bytes without checking that `in` has them; ChecksumType::Get, for one, checks
// first.
uint64_t GetNumber(std::span<const uint8_t> in, int width, Order order) {
  const size_t n = static_cast<size_t>(width);
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, in.data(), n);
  } else {
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8 - n, in.data(), n);
  }
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  return hostOrder ? v : __builtin_bswap64(v) >> (64 - 8 * width);
}

// Overwrites bytes already there. Shifts make it independent of the host's order; bits above
// `width` bytes are dropped silently.
void PutNumberAt(uint8_t* at, uint64_t v, int width, Order order) {
  for (int i = 0; i < width; ++i) {
    const int shift = order == Order::Big ? 8 * (width - 1 - i) : 8 * i;
    at[i] = static_cast<uint8_t>(v >> shift);
  }
}

// 300 becomes AC 02, and 0 still takes one byte.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Must agree with PutVarint: 127 takes 1 byte, 128 takes 2.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

size_t GetVarint(std::span<const uint8_t> in, int mostBytes, uint64_t* v) {
  *v = 0;
  // Ten bytes of 7 bits cover 64; an eleventh would shift by 70.
  const size_t most = std::min<size_t>(static_cast<size_t>(mostBytes), 10);
  for (size_t i = 0; i < most && i < in.size(); ++i) {
    *v |= uint64_t{in[i] & 0x7fu} << (7 * i);
    if ((in[i] & 0x80) == 0) return i + 1;
  }
  // No last byte was found, and `*v` may hold a partial value.
  return 0;
}

}  // namespace scenario
