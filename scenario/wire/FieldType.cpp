#include "FieldType.h"

namespace scenario {

bool FieldType::Fits(const Field&, const std::variant<int64_t, uint64_t, double, std::string>&) const { return true; }

bool FieldType::FitsRange(const Field&, int64_t, int64_t) const { return true; }

bool FieldType::FitsCell(const Field&, int64_t, uint64_t, bool) const { return true; }

void RefuseOptions(const FieldOptions& options, const std::string& written, bool checksum, bool varint) {
  for (const char* only : {"from", "order", "most_bytes"}) {
    const bool takes = std::string(only) == "most_bytes" ? varint : checksum;
    if (options.Has(only) && !takes) options.Fail(only, "\"" + std::string(only) + "\" is not an option of " + written);
  }
}

void RefuseSize(const FieldOptions& options, const std::string& written) {
  if (options.Has("size") || options.Has("prefix")) options.Fail("", "a " + written + " field has no size or prefix");
}

}  // namespace scenario
