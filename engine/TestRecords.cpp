#include "TestRecords.h"

#include "Packet.h"
#include "Stamp.h"

void TestRecords::Closed() {
  connection_ = 0;
  if (!closing_) return;
  closing_ = false;
  core_.FrameDone();  // counted once everything the frame did is done, the close included
}

void TestRecords::Due(uint64_t due, uint64_t now) {
  if (connection_ == 0) {
    core_.Skipped();
    return;
  }
  std::vector<uint8_t>& frame = *shared_.frame;
  const int32_t length = shared_.bodies->DrawLength([this](int32_t n) { return (*shared_.random)() % static_cast<uint64_t>(n); });
  // Whether it can leave first: a send that cannot costs no frame built.
  switch (port_.Ready(RecordBodies::kFrameBodyOffset + static_cast<size_t>(length))) {
    case Port::Result::Blocked:
      core_.Blocked();
      return;
    case Port::Result::Failed:
      return;
    case Port::Result::Sent:
      break;
  }
  const size_t size = shared_.bodies->ComposeFrame(length, frame);
  const bool stamped = length >= StampSize;
  uint64_t sequence = 0;
  if (stamped) {
    sequence = core_.Stamp(std::span<uint8_t>(frame.data() + RecordBodies::kFrameBodyOffset, StampSize), connection_, due);
  }
  if (port_.Send(std::span<const uint8_t>(frame.data(), size), static_cast<int64_t>(size - FrameCountSize)) !=
      Port::Result::Sent) {
    if (stamped) core_.Unstamp(sequence);
    return;
  }
  core_.Sent(size, stamped);
  const uint64_t late = now > due ? now - due : 0;
  shared_.lateness->Record(late / 1000);
  if (late > kLateNs) core_.Late();
}

// A foreign record closes the connection: the rest of what came is dropped
// with it, and the frame is counted once it is closed.
bool TestRecords::Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t) {
  if (core_.Frame(connection_, payload, *shared_.receiveArea, arrived)) {
    closing_ = true;
    return false;
  }
  core_.FrameDone();
  return true;
}
