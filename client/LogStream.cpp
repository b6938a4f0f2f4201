#include "LogStream.h"

#include <unistd.h>

#include <cerrno>

namespace {

// Writes everything or gives up on a dead descriptor.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

LogStream::LogStream(Encoding encoding)
    : encoding_(encoding), cd_(encoding == Encoding::Utf8 ? iconv_open("UTF-8", "CP949") : reinterpret_cast<iconv_t>(-1)) {}

LogStream::~LogStream() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

void LogStream::Attach(int fd) {
  fd_ = fd;
  carry_.clear();
  pending_.clear();
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  closed_.store(false);
}

FILE* LogStream::Open(bool lineBuffered) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* data, size_t size) {
    return static_cast<LogStream*>(cookie)->Write(data, size);
  };
  FILE* file = fopencookie(this, "wb", io);
  if (file == nullptr) return nullptr;
  if (lineBuffered) {
    setvbuf(file, buffer_, _IOLBF, sizeof buffer_);
  } else {
    setvbuf(file, nullptr, _IONBF, 0);
  }
  return file;
}

ssize_t LogStream::Write(const char* data, size_t size) {
  if (closed_.load()) return -1;
  const std::string text = Convert(data, size);
  WriteAll(fd_, text.data(), text.size());
  return static_cast<ssize_t>(size);
}

std::string LogStream::Convert(const char* data, size_t size) {
  // The stdio stream's own lock already keeps writers apart; this one says
  // so to race detectors, which do not see inside stdio.
  std::lock_guard lock(mutex_);
  std::string text = Filter(data, size);
  return encoding_ == Encoding::Utf8 ? ToUtf8(text) : text;
}

std::string LogStream::Filter(const char* data, size_t size) {
  if (drop_.empty()) return std::string(data, size);
  std::string in = pending_ + std::string(data, size);
  std::string out;
  size_t at = 0;
  for (size_t end; (end = in.find('\n', at)) != std::string::npos; at = end + 1) {
    if (in.compare(at, end + 1 - at, drop_) != 0) out.append(in, at, end + 1 - at);
  }
  // A text without a line break is not one of the dropped lines once it
  // cannot be a prefix of one any more; until then it waits.
  pending_ = in.substr(at);
  if (drop_.compare(0, pending_.size(), pending_) != 0) {
    out += pending_;
    pending_.clear();
  }
  return out;
}

std::string LogStream::ToUtf8(const std::string& text) {
  std::string in = carry_ + text;
  carry_.clear();
  std::string out;
  out.reserve(in.size() * 3 / 2 + 16);
  char* src = in.data();
  size_t left = in.size();
  char chunk[1024];
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    size_t rc = iconv(cd_, &src, &left, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (errno == EINVAL) {  // an incomplete character at the end
      carry_.assign(src, left);
      break;
    }
    out += "\xEF\xBF\xBD";  // not code page 949: a replacement character
    ++src;
    --left;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}
