#include "FrameReader.h"

#include "indy/IdException.h"

// The connection's own exceptions word the failures, so that both drivers
// log the same text.
std::string FrameReader::InvalidCount(int32_t count) { return EIdInvalidByteCount(count).Message; }

std::string FrameReader::TooLarge(int32_t count, int32_t limit) { return EIdFrameTooLarge(count, limit).Message; }
