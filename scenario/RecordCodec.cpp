#include "RecordCodec.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "Stamp.h"

namespace scenario {

// Whole numbers of 1..8 bytes: copied as the host holds them and turned
// round for the other order (the host's order is known when compiled).
void PutNumber(std::vector<uint8_t>& out, uint64_t v, int width, Order order) {
  const size_t at = out.size();
  const size_t n = static_cast<size_t>(width);
  out.resize(at + n);
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  if (!hostOrder) v = __builtin_bswap64(v) >> (64 - 8 * width);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, &v, n);
  } else {
    std::memcpy(out.data() + at, reinterpret_cast<const uint8_t*>(&v) + 8 - n, n);
  }
}

uint64_t GetNumber(std::span<const uint8_t> in, int width, Order order) {
  const size_t n = static_cast<size_t>(width);
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, in.data(), n);
  } else {
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8 - n, in.data(), n);
  }
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  return hostOrder ? v : __builtin_bswap64(v) >> (64 - 8 * width);
}

bool FitsUnsigned(uint64_t v, int width) { return width >= 8 || v < (uint64_t{1} << (8 * width)); }

bool FitsSigned(int64_t v, int width) {
  if (width >= 8) return true;
  const int64_t most = (int64_t{1} << (8 * width - 1)) - 1;
  return v >= -most - 1 && v <= most;
}


int RecordType::StampField() const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].kind == Kind::Stamp) return static_cast<int>(i);
  }
  return -1;
}

const Field* RecordType::Find(const std::string& name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const RecordType* Scenario::Type(const std::string& name) const {
  for (const RecordType& t : types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const RecordType* Scenario::TypeOfCode(uint32_t code) const {
  for (const RecordType& t : types) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

namespace {

void AddSteps(const std::vector<Item>& items, std::vector<const Step*>* into) {
  for (const Item& item : items) {
    if (item.step) into->push_back(&*item.step);
    for (const Choice& c : item.choose) AddSteps(c.items, into);
  }
}

}  // namespace

std::vector<const Step*> Scenario::Steps() const {
  std::vector<const Step*> steps;
  AddSteps(once, &steps);
  AddSteps(loop, &steps);
  return steps;
}

void Encoder::PutUnsigned(const Field& f, uint64_t v) { PutNumber(out_, v, f.width, f.order); }

void Encoder::PutSigned(const Field& f, int64_t v) { PutNumber(out_, static_cast<uint64_t>(v), f.width, f.order); }

void Encoder::PutFloat(const Field& f, double v) {
  uint64_t bits = 0;
  if (f.width == 4) {
    const float narrow = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &narrow, sizeof b);
    bits = b;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
  }
  PutNumber(out_, bits, f.width, f.order);
}

void Encoder::PutBytes(const Field& f, std::span<const uint8_t> v) {
  if (f.prefix > 0) {
    const uint64_t most = f.prefix >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * f.prefix)) - 1;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(v.size(), most));
    PutNumber(out_, n, f.prefix, f.order);
    out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  const size_t n = std::min<size_t>(v.size(), f.size.least);
  out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  out_.insert(out_.end(), f.size.least - n, 0);
}

void Encoder::PutPadding(size_t n) { out_.insert(out_.end(), n, 0); }

size_t Encoder::PutStamp() {
  const size_t at = out_.size();
  out_.insert(out_.end(), StampSize, 0);
  return at;
}

bool Decode(const RecordType& type, std::span<const uint8_t> body, std::vector<FieldView>* fields,
            std::string_view* why) {
  fields->resize(type.fields.size());
  size_t p = 0;
  for (size_t i = 0; i < type.fields.size(); ++i) {
    const Field& f = type.fields[i];
    FieldView& v = (*fields)[i];
    v = FieldView{};
    v.offset = p;
    size_t need = 0;
    switch (f.kind) {
      case Kind::Unsigned:
      case Kind::Signed:
      case Kind::Float:
        need = static_cast<size_t>(f.width);
        break;
      case Kind::Stamp:
        need = StampSize;
        break;
      case Kind::Padding:
        need = f.size.least;  // a drawn size: the least of it is there at least
        break;
      case Kind::Bytes:
      case Kind::String:
        if (f.prefix > 0) {
          if (body.size() - p < static_cast<size_t>(f.prefix)) {
            *why = "too short for a length prefix";
            return false;
          }
          const uint64_t n = GetNumber(body.subspan(p), f.prefix, f.order);
          p += static_cast<size_t>(f.prefix);
          if (n > body.size() - p) {
            *why = "a length prefix that says more than the record holds";
            return false;
          }
          need = static_cast<size_t>(n);
        } else {
          need = f.size.least;
        }
        break;
    }
    if (body.size() - p < need) {
      *why = "too short for its fields";
      return false;
    }
    const auto bytes = body.subspan(p, need);
    switch (f.kind) {
      case Kind::Unsigned:
        v.u = GetNumber(bytes, f.width, f.order);
        v.s = static_cast<int64_t>(v.u);
        v.f = static_cast<double>(v.u);
        break;
      case Kind::Signed: {
        const uint64_t raw = GetNumber(bytes, f.width, f.order);
        const int shift = 64 - 8 * f.width;
        v.s = shift > 0 ? static_cast<int64_t>(raw << shift) >> shift : static_cast<int64_t>(raw);
        v.u = static_cast<uint64_t>(v.s);
        v.f = static_cast<double>(v.s);
        break;
      }
      case Kind::Float: {
        const uint64_t raw = GetNumber(bytes, f.width, f.order);
        if (f.width == 4) {
          const uint32_t narrow = static_cast<uint32_t>(raw);
          float x;
          std::memcpy(&x, &narrow, sizeof x);
          v.f = x;
        } else {
          std::memcpy(&v.f, &raw, sizeof v.f);
        }
        break;
      }
      case Kind::String: {
        size_t n = bytes.size();
        if (f.prefix == 0) {
          while (n > 0 && bytes[n - 1] == 0) --n;  // the zero padding of a fixed size
        }
        v.bytes = bytes.first(n);
        break;
      }
      case Kind::Bytes:
      case Kind::Stamp:
      case Kind::Padding:
        v.bytes = bytes;
        break;
    }
    p += need;
    if (f.kind == Kind::Padding && !f.size.Fixed()) {  // a drawn padding takes the rest
      p = body.size();
      v.bytes = body.subspan(v.offset);
    }
    v.length = p - v.offset;
  }
  return true;
}

std::string Describe(const RecordType& type, const std::vector<FieldView>& fields) {
  constexpr size_t kFields = 6, kText = 24;
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < type.fields.size() && i < fields.size() && shown < kFields; ++i) {
    const Field& f = type.fields[i];
    const FieldView& v = fields[i];
    if (f.kind == Kind::Padding) continue;
    out += (out.empty() ? "" : " ") + f.name + "=";
    char number[40];
    switch (f.kind) {
      case Kind::Unsigned:
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(v.u));
        out += number;
        break;
      case Kind::Signed:
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(v.s));
        out += number;
        break;
      case Kind::Float:
        std::snprintf(number, sizeof number, "%g", v.f);
        out += number;
        break;
      case Kind::String: {
        out += '"';
        for (size_t k = 0; k < v.bytes.size() && k < kText; ++k) {
          const char c = static_cast<char>(v.bytes[k]);
          out += c >= 0x20 && c < 0x7f && c != '"' ? c : '.';
        }
        out += v.bytes.size() > kText ? "...\"" : "\"";
        break;
      }
      case Kind::Bytes:
      case Kind::Stamp:
        out += std::to_string(v.bytes.size()) + " bytes";
        break;
      case Kind::Padding:
        break;
    }
    ++shown;
  }
  return out;
}

void PutFrameCount(const Wire& wire, size_t payload, std::vector<uint8_t>& out) {
  const uint64_t n = wire.countsItself ? payload + static_cast<size_t>(wire.lengthBytes) : payload;
  PutNumber(out, n, wire.lengthBytes, wire.lengthOrder);
}

int64_t FrameCountOf(const Wire& wire, std::span<const uint8_t> bytes) {
  int64_t n = static_cast<int64_t>(GetNumber(bytes, wire.lengthBytes, wire.lengthOrder));
  if (wire.lengthBytes == 4) n = static_cast<int32_t>(static_cast<uint32_t>(n));  // signed, as frameload's count
  if (wire.countsItself) n -= wire.lengthBytes;
  return n < 0 ? -1 : n;
}

}  // namespace scenario
