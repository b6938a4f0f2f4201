#include "vcl/MemoryStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vcl/SysUtils.h"

TMemoryStream::~TMemoryStream() { std::free(data_); }

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  // Geometric growth keeps appends amortised; the capacity stays below
  // twice the largest size actually written (or 256 bytes).
  int64_t grown = std::max<int64_t>({capacity, capacity_ * 2, 256});
  void* data = std::realloc(data_, static_cast<size_t>(grown));
  if (data == nullptr) throw EOutOfMemory("Out of memory while expanding memory stream");
  data_ = static_cast<uint8_t*>(data);
  capacity_ = grown;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  int64_t end = position_ + count;
  Reserve(end);
  if (position_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(position_ - size_));
  std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  size_ = std::max(size_, end);
  return count;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
  int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}
