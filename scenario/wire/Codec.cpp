// The one encoder and the one decoder of declared records: each walks a
// structure's fields in order and asks each field's type (FieldType.h) to
// write or read it; what nests (arrays, parts) and what frameload fills in
// once a record is whole (sizes, counts, lengths, checksums) is theirs.
#include <algorithm>

#include "RecordCodec.h"
#include "Stamp.h"

namespace scenario {

namespace {

// The sizes that fields of a structure say of others, once all are
// written (a list's count is written with it): `starts` where each of
// `fs` starts, `end` where the last ends.
void PutSizes(const std::vector<Field>& fs, std::vector<uint8_t>& out, const uint32_t* starts, size_t end) {
  for (size_t k = 0; k < fs.size(); ++k) {
    if (fs[k].sizeField < 0 || IsList(fs[k])) continue;
    const size_t next = k + 1 < fs.size() ? starts[k + 1] : end;
    const Field& giver = fs[static_cast<size_t>(fs[k].sizeField)];
    PutNumberAt(out.data() + starts[fs[k].sizeField], next - starts[k], giver.width, giver.order);
  }
}

}  // namespace

// --- the encoder ---

void Encoder::PutUnsigned(const Field& f, uint64_t v) { Put(f, Given{v, static_cast<double>(v), {}}); }

void Encoder::PutSigned(const Field& f, int64_t v) { PutUnsigned(f, static_cast<uint64_t>(v)); }

void Encoder::PutFloat(const Field& f, double v) { Put(f, Given{0, v, {}}); }

void Encoder::PutBytes(const Field& f, std::span<const uint8_t> v) { Put(f, Given{0, 0, v}); }

void Encoder::PutPadding(size_t n) {
  Start();
  out_.insert(out_.end(), n, 0);
}

size_t Encoder::PutStamp() {
  Start();
  const size_t at = out_.size();
  out_.insert(out_.end(), StampSize, 0);
  return at;
}

void Encoder::PutList(const Field& f, uint64_t n, const Field* giver) {
  Start();
  if (f.prefix > 0) return PutNumber(out_, n, f.prefix, f.order);
  if (giver != nullptr && starts_ != nullptr) {
    PutNumberAt(out_.data() + (*starts_)[Base() + static_cast<size_t>(f.sizeField)], n, giver->width, giver->order);
  }
}

void Encoder::Open(const Field& f, const PartType* part) {
  if (depth_ == kMostNesting || starts_ == nullptr) {  // deeper than any file may declare; nowhere to keep its fields
    fits_ = false;
    return;
  }
  Level& l = levels_[depth_++];
  l = Level{&f, part != nullptr ? &part->fields : &f.element, part, 0, 0, 0};
  if (part != nullptr) {
    const Field& tag = f.partHead.front();
    RunState none;
    TypeOf(tag).Put(tag, Given{part->tag, 0, {}}, out_, none);
    l.lengthAt = out_.size();
    if (f.partHead.size() == 2 && f.partHead[1].kind != Kind::Varint) {
      out_.resize(out_.size() + static_cast<size_t>(f.partHead[1].width));
    }
  }
  l.valueAt = out_.size();
  l.mark = starts_->size();
}

void Encoder::Close() {
  if (depth_ == 0 || starts_ == nullptr) return;
  const Level& l = levels_[--depth_];
  const std::vector<Field>& fs = *l.fields;
  std::vector<uint32_t>& at = *starts_;
  if (at.size() - l.mark == fs.size()) PutSizes(fs, out_, at.data() + l.mark, out_.size());
  at.resize(l.mark);
  if (l.part == nullptr || l.list->partHead.size() != 2) return;
  const Field& length = l.list->partHead[1];
  const uint64_t n = out_.size() - l.valueAt;
  if (length.kind == Kind::Varint) {
    uint8_t bytes[kMostVarintBytes];
    const size_t k = PutVarintAt(bytes, n);
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(l.lengthAt), bytes, bytes + k);
    return;
  }
  if (!FitsUnsigned(n, length.width)) fits_ = false;
  PutNumberAt(out_.data() + l.lengthAt, n, length.width, length.order);
}

bool FinishFrame(const RecordType& type, std::vector<uint8_t>& out, std::vector<uint32_t>& starts) {
  const std::vector<Field>& fs = type.fields;
  if (starts.size() != fs.size()) return false;  // a field not put: nothing to place the rest by
  PutSizes(fs, out, starts.data(), out.size());
  if (type.lengthField >= 0) {
    const size_t l = static_cast<size_t>(type.lengthField);
    const Field& f = fs[l];
    const bool varint = f.kind == Kind::Varint;
    const size_t at = starts[l];
    const size_t afterLength = varint ? at : at + static_cast<size_t>(f.width);
    const size_t headerEnd = type.header < fs.size() ? starts[type.header] : out.size();
    const int64_t total = static_cast<int64_t>(out.size());
    int64_t v = 0;
    switch (f.span) {
      case Span::AfterLength: v = total - static_cast<int64_t>(afterLength); break;
      case Span::AfterHeader: v = total - static_cast<int64_t>(headerEnd); break;
      case Span::Frame: v = total; break;
    }
    v += f.adjust;
    if (varint && f.span == Span::Frame) {  // the whole frame counts the length's own bytes
      const int64_t bare = v;
      v = bare + static_cast<int64_t>(VarintSize(static_cast<uint64_t>(std::max<int64_t>(bare, 0))));
      v = bare + static_cast<int64_t>(VarintSize(static_cast<uint64_t>(std::max<int64_t>(v, 0))));
    }
    if (v < 0) return false;  // an adjustment that would say less than nothing
    const uint64_t value = static_cast<uint64_t>(v);
    if (varint) {
      if (VarintSize(value) > static_cast<size_t>(f.mostBytes)) return false;
      uint8_t bytes[kMostVarintBytes];
      const size_t n = PutVarintAt(bytes, value);
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes, bytes + n);
      for (size_t i = l + 1; i < starts.size(); ++i) starts[i] += static_cast<uint32_t>(n);
    } else {
      const FieldType& t = TypeOf(f);
      if (value > (t.Signed(f) ? t.Most(f) >> 1 : t.Most(f))) return false;  // a signed count says its positive half
      PutNumberAt(out.data() + at, value, f.width, f.order);
    }
  }
  FinishChecksums(type, out, starts);
  return true;
}

void FinishChecksums(const RecordType& type, std::vector<uint8_t>& out, const std::vector<uint32_t>& starts) {
  const std::vector<Field>& fs = type.fields;
  for (size_t i = 0; i < fs.size(); ++i) {  // in order: a later one covers an earlier one's value
    if (fs[i].kind != Kind::Checksum) continue;
    const size_t from = starts[static_cast<size_t>(fs[i].from)];
    const uint32_t c = ChecksumOf(fs[i].algorithm, std::span<const uint8_t>(out.data() + from, starts[i] - from));
    PutNumberAt(out.data() + starts[i], c, ChecksumBytes(fs[i].algorithm), fs[i].order);
  }
}

// --- the decoder ---

namespace {

// Reads structures (a record's fields, an element's, a part's value) into
// views: a structure's at `base`, what nests in it after them. Offsets are
// the frame's; a structure ends where its span given ends.
class StructureReader {
 public:
  StructureReader(std::vector<FieldView>* views, bool sent) : views_(*views), sent_(sent) {}
  std::string_view why;
  const char* fault = "unparsable_reply";
  size_t reached = 0;  // the record's own fields read whole, before the one that failed

  // `fs` from `*p` in `body` (cut where the structure must end), views at `base`.
  bool Read(const std::vector<Field>& fs, std::span<const uint8_t> body, size_t* at, size_t base, int depth);
  // An array's or parts field's elements from `*p`, `count` of them (or
  // to `end`, `toEnd`); `onElement(part, base)` after each is read.
  // `*read`: how many were read (parts passed over included).
  template <class OnElement>
  bool ReadList(const Field& f, std::span<const uint8_t> body, size_t* at, uint64_t count, bool toEnd, size_t end,
                size_t base, int depth, uint64_t* read, OnElement&& onElement);
  [[gnu::noinline]] bool ReadListField(const std::vector<Field>& fs, size_t i, std::span<const uint8_t> body,
                                       size_t* at, size_t base, int depth);

  bool Fail(const char* text, const char* name = "unparsable_reply") {
    why = text;
    fault = name;
    return false;
  }

 private:
  std::vector<FieldView>& views_;
  const bool sent_;
};

template <class OnElement>
bool StructureReader::ReadList(const Field& f, std::span<const uint8_t> body, size_t* at, uint64_t count, bool toEnd,
                               size_t end, size_t base, int depth, uint64_t* read, OnElement&& onElement) {
  size_t& p = *at;
  // An element takes a byte at least: a count can never say more of them than there are bytes.
  if (!toEnd && count > end - p) return Fail("a count that says more elements than the record holds");
  for (uint64_t n = 0; toEnd ? p < end : n < count; ++n) {
    if (f.kind == Kind::Array) {
      if (!Read(f.element, body.first(end), &p, base, depth + 1)) return false;
      ++*read;
      onElement(static_cast<const PartType*>(nullptr), base);
      continue;
    }
    // A part's tag or length: a varint or a whole number of its width.
    const auto head = [&](const Field& h, uint64_t* v, const char* cut) {
      const size_t k = h.kind == Kind::Varint ? GetVarint(body.subspan(p, end - p), h.mostBytes, v)
                       : end - p < static_cast<size_t>(h.width) ? 0
                                                                 : static_cast<size_t>(h.width);
      if (k == 0) return Fail(cut);
      if (h.kind != Kind::Varint) *v = GetNumber(body.subspan(p), h.width, h.order);
      p += k;
      return true;
    };
    uint64_t tag = 0;
    if (!head(f.partHead.front(), &tag, "a part's tag cut short")) return false;
    size_t valueEnd = end;
    if (f.partHead.size() == 2) {
      uint64_t length = 0;
      if (!head(f.partHead[1], &length, "a part's length cut short")) return false;
      if (length > end - p) return Fail("a part's length that says more than the record holds");
      valueEnd = p + static_cast<size_t>(length);
    }
    const PartType* part = f.PartOfTag(tag);
    if (part == nullptr) {
      if (f.partHead.size() != 2) return Fail("a part whose tag is not declared (and no length to pass it by)");
      p = valueEnd;  // a newer peer's part: passed over, and counted with the rest
      ++*read;
      continue;
    }
    if (!Read(part->fields, body.first(valueEnd), &p, base, depth + 1)) return false;
    if (f.partHead.size() == 2) p = valueEnd;  // what its fields leave of it: a newer peer's
    ++*read;
    onElement(part, base);
  }
  return true;
}

// Field `i` of `fs`, an array or parts field: its count, then its
// elements, the views of what they hold after the structure's own.
bool StructureReader::ReadListField(const std::vector<Field>& fs, size_t i, std::span<const uint8_t> body, size_t* at,
                                    size_t base, int depth) {
  const Field& f = fs[i];
  size_t& p = *at;
  const size_t start = p;
  uint64_t count = 0;
  bool toEnd = false;
  size_t end = body.size();
  if (f.prefix > 0) {
    if (body.size() - p < static_cast<size_t>(f.prefix)) return Fail("too short for a count prefix");
    count = GetNumber(body.subspan(p), f.prefix, f.order);
    p += static_cast<size_t>(f.prefix);
  } else if (f.sizeField >= 0) {
    count = views_[base + static_cast<size_t>(f.sizeField)].u;
  } else {
    if (body.size() - p < f.tail) return Fail("too short for its fields");
    toEnd = true;
    end = body.size() - f.tail;
  }
  uint64_t n = 0;
  if (!ReadList(f, body, &p, count, toEnd, end, base + fs.size(), depth, &n, [](const PartType*, size_t) {})) {
    return false;
  }
  FieldView& v = views_[base + i];  // taken now: what nests may have grown the views
  v.offset = start;
  v.u = n;
  v.s = static_cast<int64_t>(n);
  v.f = static_cast<double>(n);
  v.bytes = body.subspan(start, p - start);
  v.length = p - start;
  return true;
}

bool StructureReader::Read(const std::vector<Field>& fs, std::span<const uint8_t> body, size_t* at, size_t base,
                           int depth) {
  if (depth > kMostNesting) return Fail("structures nested deeper than declared");
  if (views_.size() < base + fs.size()) views_.resize(base + fs.size());
  size_t& p = *at;
  RunState run;
  for (size_t i = 0; i < fs.size(); ++i) {
    const Field& f = fs[i];
    if (depth == 0) reached = i;
    views_[base + i] = FieldView{};
    views_[base + i].offset = p;
    const FieldType& type = TypeOf(f);
    if (type.Values(f) == Holds::List) {
      if (!ReadListField(fs, i, body, &p, base, depth)) return false;
      continue;
    }
    FieldView& v = views_[base + i];
    const ReadContext context{std::span<const FieldView>(views_).subspan(base, i + 1)};
    const Got got = type.Get(f, body, p, v, run, context);
    if (got.why != nullptr) return Fail(got.why, got.fault);
    if (f.role == Role::Constant && v.u != (sent_ ? f.sendValue : f.receiveValue)) {
      return Fail("a field that does not hold its constant", "constant_mismatch");
    }
    p += got.bytes;
    v.length = got.length != SIZE_MAX ? got.length : got.bytes;
  }
  if (depth == 0) reached = fs.size();
  return true;
}

}  // namespace

bool Decode(const RecordType& type, std::span<const uint8_t> body, std::vector<FieldView>* fields,
            std::string_view* why, const char** fault, bool sent, size_t* decoded) {
  fields->resize(type.fields.size());
  StructureReader reader(fields, sent);
  size_t p = 0;
  const bool ok = reader.Read(type.fields, body, &p, 0, 0);
  fields->resize(type.fields.size());  // what nested structures held: scratch
  if (decoded != nullptr) *decoded = reader.reached;
  if (!ok) {
    *why = reader.why;
    if (fault != nullptr) *fault = reader.fault;
    return false;
  }
  if (type.exact && p < body.size()) {
    *why = "bytes left after the last field";
    if (fault != nullptr) *fault = "bytes_left";
    return false;
  }
  return true;
}

void ForEachElement(const Field& f, std::span<const uint8_t> frame, const FieldView& v, bool sent,
                    const std::function<void(const PartType*, const std::vector<Field>&,
                                             const std::vector<FieldView>&)>& onElement) {
  if (TypeOf(f).Values(f) != Holds::List) return;
  std::vector<FieldView> views;
  StructureReader reader(&views, sent);
  const size_t end = v.offset + v.length;
  size_t p = v.offset + static_cast<size_t>(f.prefix);
  uint64_t read = 0;
  reader.ReadList(f, frame.first(end), &p, v.u, f.prefix == 0 && f.sizeField < 0, end, 0, 0, &read,
                  [&](const PartType* part, size_t) {
                    const std::vector<Field>& fs = part != nullptr ? part->fields : f.element;
                    std::vector<FieldView> own(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(fs.size()));
                    onElement(part, fs, own);
                  });
}

std::string Describe(const RecordType& type, const std::vector<FieldView>& fields) {
  constexpr size_t kFields = 6;
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < type.fields.size() && i < fields.size() && shown < kFields; ++i) {
    const Field& f = type.fields[i];
    if (f.role != Role::Plain || f.sizeGiver) continue;
    const std::string value = TypeOf(f).Brief(f, fields[i]);
    if (value.empty()) continue;  // padding and checksums say nothing of the record
    out += (out.empty() ? "" : " ") + f.name + "=" + value;
    ++shown;
  }
  return out;
}

}  // namespace scenario
