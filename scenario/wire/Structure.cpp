#include "Structure.h"

#include <algorithm>

#include "RecordCodec.h"

namespace scenario {

// Bit fields side by side make runs of whole bytes: each field's place
// in its run, high bits first.
void Runs(std::vector<Field>& fields) {
  for (size_t i = 0; i < fields.size();) {
    if (fields[i].kind != Kind::Bits) {
      ++i;
      continue;
    }
    size_t end = i;
    int total = 0;
    while (end < fields.size() && fields[end].kind == Kind::Bits && total < 64) total += fields[end++].bits;
    if (total % 8 != 0 || total > 64) {
      Fail(fields[i].place, "bit fields side by side fill whole bytes, at most 8 (these make " + std::to_string(total) +
                                " bits)");
    }
    int shift = total;
    for (size_t k = i; k < end; ++k) {
      shift -= fields[k].bits;
      fields[k].bitShift = shift;
      fields[k].runBytes = total / 8;
      fields[k].runEnds = k + 1 == end;
    }
    i = end;
  }
}

// The fewest bytes `fields` take (an element of an array takes at least
// one, so a count from the bytes can never say more elements than bytes).
size_t LeastSize(const std::vector<Field>& fields) {
  size_t n = 0;
  for (const Field& f : fields) n += TypeOf(f).LeastSize(f);
  return n;
}

// Field `i` of `fields` takes its size (or its count) from the field its
// `size` (or `count`) names, before it in the same fields (`where` says
// which, for the message): an unsigned number that says no other size,
// though arrays and parts may share a count.
namespace {

void TakeSize(std::vector<Field>& fields, size_t i, const char* where) {
  Field& f = fields[i];
  for (size_t k = 0; k < i; ++k) {
    if (fields[k].name == f.sizeName) f.sizeField = static_cast<int>(k);
  }
  if (f.sizeField < 0) Fail(f.place, "no field \"" + f.sizeName + "\" before this one" + where + " to take its size from");
  Field& giver = fields[static_cast<size_t>(f.sizeField)];
  const bool list = TypeOf(f).Values(f) == Holds::List;
  if (!TypeOf(giver).Takes(Role::Plain, giver) || giver.role != Role::Plain ||
      (giver.sizeGiver && !(giver.countGiver && list))) {
    Fail(f.place, "a size or a count is taken from an unsigned number field (u1, u2be ...) that says no other "
                  "size (arrays and parts may share a count), not \"" + f.sizeName + "\"");
  }
  giver.sizeGiver = true;
  if (list) giver.countGiver = true;
  f.sizeMost = TypeOf(giver).Most(giver);
}

}  // namespace

void ResolveNested(std::vector<Field>& fields, bool bounded);

namespace {

// What an array or a parts field holds, resolved as a structure of its own.
void ResolveInner(Field& f) {
  if (f.kind == Kind::Array) {
    ResolveNested(f.element, false);
    if (LeastSize(f.element) == 0) Fail(f.place, "an array's element takes at least one byte");
  }
  if (f.kind == Kind::Parts) {
    for (PartType& part : f.parts) ResolveNested(part.fields, f.partHead.size() == 2);
  }
}

}  // namespace

// A nested structure's fields (an array's element, a part's value): bit
// fields in runs, sizes and counts taken from the fields before them in
// the same structure, and what nests in it. `bounded`: the structure's
// end is known (a part with a length), so a field may take the rest.
void ResolveNested(std::vector<Field>& fields, bool bounded) {
  Runs(fields);
  for (size_t i = 0; i < fields.size(); ++i) {
    Field& f = fields[i];
    if (!f.sizeName.empty()) TakeSize(fields, i, " in its structure");
    if (f.rest) {
      if (!bounded) Fail(f.place, "\"rest\" in an array's element or a part without a length has nothing to end at");
      for (size_t k = i + 1; k < fields.size(); ++k) {
        if (FixedSize(fields[k]) == 0 && !(fields[k].kind == Kind::Bits && !fields[k].runEnds)) {
          Fail(fields[k].place, "after a field of size \"rest\" every field has a fixed size");
        }
        f.tail += FixedSize(fields[k]);
      }
    }
    ResolveInner(f);
  }
}

// A record type as it is read and written: the header's fields first,
// sizes and checksum spans resolved to the fields they name.
void Assemble(Wire& wire, RecordType& t) {
  Runs(t.fields);
  if (wire.Declared()) {
    const std::vector<Field>* header = wire.Header(t.headerName);
    if (header == nullptr) Fail(t.place, "the wire declares no header \"" + t.headerName + "\" under \"headers\"");
    for (const Field& f : t.fields) {
      if (std::any_of(header->begin(), header->end(), [&](const Field& h) { return h.name == f.name; })) {
        Fail(f.place, "the header has a field of this name");
      }
    }
    t.fields.insert(t.fields.begin(), header->begin(), header->end());
    t.header = header->size();
    if (Stamps(t.fields) > 1) {
      Fail(t.place, "at most one stamp a record (its header's fields included)");
    }
    if (!t.exact) t.exact = wire.exact;
    for (size_t i = 0; i < t.header; ++i) {
      if (t.fields[i].role == Role::Length) t.lengthField = static_cast<int>(i);
      if (t.fields[i].role == Role::Type) t.typeField = static_cast<int>(i);
    }
    if (t.typeField >= 0) {  // the code goes in the type field: it must fit there
      const Field& f = t.fields[static_cast<size_t>(t.typeField)];
      if (t.code > TypeOf(f).Most(f)) {
        Fail(t.codePlace, "code " + std::to_string(t.code) + " does not fit the header's type field \"" + f.name +
                              "\" (" + TypeOf(f).Name(f) + ")");
      }
    }
  } else {
    if (!t.headerName.empty()) Fail(t.place, "a type's \"header\" names one of the wire's declared headers");
    for (const Field& f : t.fields) {  // filled in once a frame is whole: a declared frame's
      const bool counted = f.kind == Kind::Array || f.kind == Kind::Parts;  // written with the elements
      if ((!f.sizeName.empty() && !counted) || f.kind == Kind::Checksum) {
        Fail(f.place, std::string(f.kind == Kind::Checksum ? "a checksum" : "a size taken from another field") +
                          " needs a declared header (wire: {header: ...})");
      }
    }
  }
  const auto find = [&](const std::string& name, size_t before) {
    for (size_t k = 0; k < before; ++k) {
      if (t.fields[k].name == name) return static_cast<int>(k);
    }
    return -1;
  };
  for (size_t i = 0; i < t.fields.size(); ++i) {
    Field& f = t.fields[i];
    if (!f.sizeName.empty()) TakeSize(t.fields, i, "");
    if (f.kind == Kind::Checksum && !f.fromName.empty()) {
      f.from = find(f.fromName, i);
      if (f.from < 0) Fail(f.place, "no field \"" + f.fromName + "\" before the checksum to start its span at");
    }
    if (f.rest) {
      for (size_t k = i + 1; k < t.fields.size(); ++k) {
        const Field& after = t.fields[k];
        const bool fixed = FixedSize(after) > 0 || (after.kind == Kind::Bits && !after.runEnds) ||
                           ((after.kind == Kind::Bytes || after.kind == Kind::Padding) && after.size.least == 0 &&
                            after.size.Fixed() && after.prefix == 0 && after.sizeName.empty());
        if (!fixed) Fail(after.place, "after a field of size \"rest\" every field has a fixed size");
        f.tail += FixedSize(after);
      }
    }
    ResolveInner(f);
    if (f.kind == Kind::Array || f.kind == Kind::Parts) t.nested = true;
  }
}


size_t Stamps(const std::vector<Field>& fields) {
  return static_cast<size_t>(std::count_if(fields.begin(), fields.end(), [](const Field& f) { return f.kind == Kind::Stamp; }));
}

bool FixedBytes(const Field& f) {
  return f.kind == Kind::Bytes && f.prefix == 0 && f.sizeField < 0 && !f.rest && !f.terminated;
}

int RecordType::StampField() const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].kind == Kind::Stamp) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace scenario
