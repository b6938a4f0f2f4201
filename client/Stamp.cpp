/*
 * Serialises the stamp at fixed offsets, byte by byte, so the result does not depend on the host's
 * byte order or struct padding. ReadStamp mirrors WriteStamp: an offset changed in one must change
 * in the other, and StampSize with them.
 */
#include "Stamp.h"

#include <time.h>

#include <random>

namespace {

constexpr uint8_t kMagic[4] = {'F', 'L', 'S', '1'};

template <class T>
void Put(uint8_t* at, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <class T>
T Get(const uint8_t* at) {
  T value = 0;
  // The cast comes before the shift: a plain byte promotes to int, too narrow for the shifts up to
  // 56 that a 64-bit field needs.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(at[i]) << (8 * i);
  return value;
}

}  // namespace

bool WriteStamp(std::span<uint8_t> body, const Stamp& s) {
  if (body.size() < StampSize) return false;
  uint8_t* at = body.data();
  for (int i = 0; i < 4; ++i) at[i] = kMagic[i];
  Put<uint32_t>(at + 4, s.run);
  Put<uint32_t>(at + 8, s.client);
  Put<uint32_t>(at + 12, s.connection);
  Put<uint64_t>(at + 16, s.sequence);
  Put<uint64_t>(at + 24, s.written);
  Put<uint64_t>(at + 32, s.due);
  return true;
}

std::optional<Stamp> ReadStamp(std::span<const uint8_t> body) {
  if (body.size() < StampSize) return std::nullopt;
  const uint8_t* at = body.data();
  for (int i = 0; i < 4; ++i) {
    if (at[i] != kMagic[i]) return std::nullopt;
  }
  return Stamp{Get<uint32_t>(at + 4),  Get<uint32_t>(at + 8),  Get<uint32_t>(at + 12),
               Get<uint64_t>(at + 16), Get<uint64_t>(at + 24), Get<uint64_t>(at + 32)};
}

uint32_t ThisRun() {
  // Initialisation of a function-local static runs once even when several threads arrive together.
  static const uint32_t run = [] {
    std::random_device device;
    return static_cast<uint32_t>(device());
  }();
  return run;
}

uint64_t StampClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}
