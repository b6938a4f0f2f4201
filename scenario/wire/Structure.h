// A record type's and a nested structure's layout, resolved once when a
// file is read: bit fields in runs of whole bytes, each size and count
// taken from the field that says it, a field of size "rest" given the
// fixed bytes after it, a checksum's span, what nests, and (with a
// declared header) the header's fields before the record's own. One
// resolver for records, array elements and parts.
//
// Pure: on the declarations; no thread of its own.
#pragma once

#include <string>
#include <vector>

#include "Scenario.h"

namespace scenario {

// A thing wrong in a file, with where it is (thrown by the resolver; the
// reader of the file collects them).
struct Problem {
  Place place;
  std::string what;
};
[[noreturn]] inline void Fail(const Place& place, const std::string& what) { throw Problem{place, what}; }

// The fewest bytes `fields` take (an element of an array takes at least
// one, so a count from the bytes can never say more elements than bytes).
size_t LeastSize(const std::vector<Field>& fields);
// A nested structure's fields (an array's element, a part's value).
// `bounded`: its end is known (a part with a length), so a field may take
// the rest.
void ResolveNested(std::vector<Field>& fields, bool bounded);
// Bit fields side by side, in runs of whole bytes.
void Runs(std::vector<Field>& fields);
// How many stamps `fields` hold (a record holds at most one).
size_t Stamps(const std::vector<Field>& fields);
// Bytes (not text) of a fixed size: two keys of them of different sizes
// never hold the same.
bool FixedBytes(const Field& f);
// A record type as it is read and written: the header's fields first,
// sizes and checksum spans resolved to the fields they name.
void Assemble(Wire& wire, RecordType& t);

}  // namespace scenario
