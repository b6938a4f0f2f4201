// TMemoryStream: contiguous bytes with a 64-bit size and read/write position.
//
// Ownership: owns its storage. Thread rule: not thread-safe; one thread at a
// time (the system gives each stream a single owner thread).
//
// Storage grows only as bytes are written: a reader that knows a frame will
// be N bytes long appends them as they arrive instead of sizing the stream to
// N first, so a declared length costs nothing until its bytes exist. `Clear`
// keeps the storage, so a stream reused for frames of similar size stops
// allocating once it has seen the largest of them; `Trim` gives back what an
// unusually large frame took. Storage of 256 KiB and more is mapped from the
// system directly, so that giving it back returns it to the system at once
// (the heap would keep it). A failed growth raises `EOutOfMemory` and leaves
// the stream as it was.
#pragma once

#include <cstdint>

class TMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream();
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int64_t Size() const { return size_; }
  int64_t Position() const { return position_; }
  // Any value is accepted; reads past the end copy nothing.
  void SetPosition(int64_t position) { position_ = position; }

  // Size 0, position 0; the storage is kept for reuse.
  void Clear() { size_ = position_ = 0; }

  // When the stream is empty and holds more than `most` bytes of storage,
  // gives all of it back.
  void Trim(int64_t most);
  // Makes room for `capacity` bytes now (never shrinks).
  void SetCapacity(int64_t capacity) { Reserve(capacity); }

  // Copies `count` bytes to the position, growing the stream as needed, and
  // advances the position. Returns the bytes written (0 for count <= 0).
  int64_t Write(const void* buffer, int64_t count);

  // Copies up to `count` bytes from the position and advances the position
  // by the number copied. A negative count copies nothing.
  int64_t Read(void* buffer, int64_t count);

  const uint8_t* Memory() const { return data_; }
  uint8_t* Memory() { return data_; }
  // Bytes of storage held; below twice the largest size written (min 256,
  // rounded up to whole pages once mapped).
  int64_t Capacity() const { return capacity_; }

 private:
  void Reserve(int64_t capacity);
  void Release();

  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t position_ = 0;
  bool mapped_ = false;  // storage from mmap rather than the heap
};
