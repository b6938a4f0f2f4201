#include "FrameReader.h"

#include "Net.h"

// The client layer words the failures, so that both drivers log the same
// text.
std::string FrameReader::InvalidCount(int32_t count) { return InvalidCountWords(count); }

std::string FrameReader::TooLarge(int32_t count, int32_t limit) { return CountTooLargeWords(count, limit); }

std::string FrameReader::TooLong(int bytes) {
  return "Frame length field longer than " + std::to_string(bytes) + " bytes.";
}
