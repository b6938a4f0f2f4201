// frameload's stamp: 40 bytes of a record that carry its run, client,
// connection, sequence, and when it was written and due (Stamp.h). Written
// as zeros here; the flow writes it once the record is made.
#include <cinttypes>
#include <cstdio>

#include "FieldType.h"
#include "RecordCodec.h"
#include "Stamp.h"

namespace scenario {

namespace {

class StampType final : public FieldType {
 public:
  StampType() : FieldType(Holds::Text, kMade) {}
  std::string Name(const Field&) const override { return "stamp"; }
  void Configure(const FieldOptions& o, const std::string& written, Field*) const override {
    RefuseSize(o, written);
  }
  bool OfRecordOnly() const override { return true; }
  size_t FixedSize(const Field&) const override { return StampSize; }
  void Put(const Field&, const Given&, std::vector<uint8_t>& out, RunState&) const override {
    out.insert(out.end(), StampSize, 0);
  }
  Got Get(const Field&, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext&) const override {
    if (body.size() - at < StampSize) return Got::Fail("too short for its fields");
    v.bytes = body.subspan(at, StampSize);
    return {StampSize};
  }
  std::string Words(const Field&, const FieldView& v) const override {
    const auto stamp = ReadStamp(v.bytes);
    if (!stamp) return "(no stamp)";
    char text[128];
    std::snprintf(text, sizeof text, "client %u, connection %u, sequence %" PRIu64 " (send time and due time in it)",
                  stamp->client, stamp->connection, stamp->sequence);
    return text;
  }
  std::string Brief(const Field&, const FieldView& v) const override { return std::to_string(v.bytes.size()) + " bytes"; }
};

}  // namespace

const FieldType& Stamps() {
  static const StampType type;
  return type;
}

}  // namespace scenario
