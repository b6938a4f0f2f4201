// The stamp frameload writes at the start of every test record body it
// sends, so that an echo can be told apart from anything else and timed.
// Record bodies carry no meaning to the protocol; the stamp changes nothing
// of the frame or the record around it.
//
//   offset size  field        encoding (little-endian, as the record header)
//        0    4  magic        the bytes "FLS1"
//        4    4  run          random per frameload process
//        8    4  client       index of the sending client (0..)
//       12    4  connection   the sending client's connection number
//       16    8  sequence     per connection, from 0
//       24    8  written      when the record was written (ns, monotonic clock)
//       32    8  due          when its tick was due (ns, monotonic clock)
//
// Pure functions on bytes; no socket, stream or thread here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

constexpr int32_t StampSize = 40;

struct Stamp {
  uint32_t run = 0;
  uint32_t client = 0;
  uint32_t connection = 0;
  uint64_t sequence = 0;
  uint64_t written = 0;
  uint64_t due = 0;
  bool operator==(const Stamp&) const = default;
};

// Writes `stamp` over the first StampSize bytes of `body`; a body shorter
// than that is left as it is (returns false).
bool WriteStamp(std::span<uint8_t> body, const Stamp& stamp);

// The stamp at the start of `body`, if it starts with one.
std::optional<Stamp> ReadStamp(std::span<const uint8_t> body);

// This process's run number: random, chosen once. Any thread.
uint32_t ThisRun();

// The monotonic clock the stamp's times are in, ns. Any thread.
uint64_t StampClock();
