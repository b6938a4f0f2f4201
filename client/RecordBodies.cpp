#include "RecordBodies.h"

#include <algorithm>

namespace {

// At least this much, so that the window's bodies (up to 1999 bytes) and
// any range asked of frameload-cli fit.
constexpr size_t kAreaSize = 60000;

}  // namespace

RecordBodies::RecordBodies(int32_t minBody, int32_t maxBody)
    : min_(minBody), max_(maxBody), area_(std::max<size_t>(kAreaSize, static_cast<size_t>(std::max(maxBody, 0)))) {
  for (size_t i = 0; i < area_.size(); ++i) area_[i] = static_cast<uint8_t>(i);
}

size_t RecordBodies::ComposeFrame(int32_t length, std::vector<uint8_t>& out) const {
  const size_t body = static_cast<size_t>(length);
  const size_t frame = kFrameBodyOffset + body;
  if (out.size() < frame) out.resize(frame);
  const auto count = EncodeFrameCount(static_cast<int32_t>(RecordHeaderSize + body));
  const auto header = EncodeRecordHeader(TestPacketType, length);
  std::copy(count.begin(), count.end(), out.begin());
  std::copy(header.begin(), header.end(), out.begin() + FrameCountSize);
  std::copy_n(area_.begin(), body, out.begin() + static_cast<std::ptrdiff_t>(kFrameBodyOffset));
  return frame;
}
