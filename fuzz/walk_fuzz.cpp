// Fuzz target: arbitrary bytes as one payload, walked into a body area that
// is its own heap block, so that AddressSanitizer sees any write past it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "Packet.h"

namespace {

struct Checked final : RecordFaultSink {
  int64_t size = 0;
  int64_t last = -1;
  void OnFault(const RecordFaultInfo& f) override {
    // Faults come in order, inside the payload, with the payload's size.
    if (f.size != size || f.position < 0 || f.position > size || f.position < last) std::abort();
    last = f.position;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto area = std::make_unique<uint8_t[]>(ReceiveBodyCapacity);
  Checked sink;
  sink.size = static_cast<int64_t>(size);
  int64_t end = WalkRecords(std::span<const uint8_t>(data, size),
                            std::span<uint8_t>(area.get(), ReceiveBodyCapacity), sink);
  if (end < 0 || end > sink.size) std::abort();
  return 0;
}
