/*
 * Writes go through Reserve, which settles the storage before any byte, size or position changes,
 * so a throw there leaves the contents intact. Blocks start on the heap and move to an anonymous
 * mapping when they grow large; mapped_ records which kind data_ is, and Release frees it
 * accordingly. Reads copy only what lies below size_.
 */
#include "vcl/MemoryStream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vcl/SysUtils.h"

namespace {

constexpr int64_t kMapFrom = 256 * 1024;

[[noreturn]] void OutOfMemory() { throw EOutOfMemory("Out of memory while expanding memory stream"); }

}  // namespace

TMemoryStream::~TMemoryStream() { Release(); }

void TMemoryStream::Release() {
  if (mapped_) {
    munmap(data_, static_cast<size_t>(capacity_));
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

void TMemoryStream::Trim(int64_t most) {
  if (size_ == 0 && capacity_ > most) Release();
}

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  // Geometric growth keeps appends amortised; the capacity stays below
  // twice the largest size actually written (or 256 bytes).
  int64_t grown = std::max<int64_t>({capacity, capacity_ * 2, 256});
  // A mapped block never takes this branch: its capacity is already at least kMapFrom, so grown is
  // larger still and realloc sees only heap pointers or null.
  if (grown < kMapFrom) {
    void* data = std::realloc(data_, static_cast<size_t>(grown));
    if (data == nullptr) OutOfMemory();
    data_ = static_cast<uint8_t*>(data);
    capacity_ = grown;
    return;
  }
  const int64_t page = sysconf(_SC_PAGESIZE);
  // Rounds up to whole pages: with 4096-byte pages, 300000 becomes 303104.
  grown = (grown + page - 1) / page * page;
  void* data;
  if (mapped_) {
    data = mremap(data_, static_cast<size_t>(capacity_), static_cast<size_t>(grown), MREMAP_MAYMOVE);
    if (data == MAP_FAILED) OutOfMemory();
  } else {
    data = mmap(nullptr, static_cast<size_t>(grown), PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) OutOfMemory();
    if (size_ > 0) std::memcpy(data, data_, static_cast<size_t>(size_));
    std::free(data_);
  }
  data_ = static_cast<uint8_t*>(data);
  capacity_ = grown;
  mapped_ = true;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  int64_t end = position_ + count;
  Reserve(end);
  // Zeroes the gap a forward seek left, since kept storage may hold old bytes: size 10 and
  // position 15 clear bytes 10 to 14.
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
