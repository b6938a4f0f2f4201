#include "FieldType.h"

namespace scenario {

bool FieldType::Fits(const Field&, const std::variant<int64_t, uint64_t, double, std::string>&) const { return true; }

bool FieldType::FitsRange(const Field&, int64_t, int64_t) const { return true; }

bool FieldType::FitsCell(const Field&, int64_t, uint64_t, bool) const { return true; }

void RefuseSize(const FieldOptions& options, const std::string& written) {
  if (options.Has("size") || options.Has("prefix")) options.Fail("", "a " + written + " field has no size or prefix");
}

}  // namespace scenario
