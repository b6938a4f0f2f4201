#include "LogWriter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// How often the writer looks, while a descriptor takes nothing, whether
// its time is up.
constexpr int kPollMs = 50;

uint64_t Texts(const std::string& text) {
  const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

void LogWriter::Channel::Write(const char* text, size_t size) noexcept {
  if (writer_.closed_.load(std::memory_order_relaxed)) {
    writer_.dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (held_.size() + size > writer_.channelBytes_) {
      writer_.dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    first = held_.empty();
    try {
      held_.append(text, size);
    } catch (...) {
      writer_.dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (!first) return;  // the writer was told when the channel stopped being empty
  std::lock_guard lock(writer_.mutex_);
  writer_.pending_ = true;
  writer_.wake_.notify_one();
}

LogWriter::LogWriter(int fd, int channels, Convert convert, size_t channelBytes)
    : fd_(fd), convert_(std::move(convert)), channelBytes_(channelBytes) {
  for (int i = 0; i < channels; ++i) channels_.push_back(std::make_unique<Channel>(*this));
  thread_ = std::thread([this] { Run(); });
}

LogWriter::~LogWriter() { Finish(std::chrono::milliseconds(0)); }

std::vector<LogSink*> LogWriter::Sinks() {
  std::vector<LogSink*> sinks;
  for (auto& c : channels_) sinks.push_back(c.get());
  return sinks;
}

void LogWriter::Finish(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    deadline_ = std::chrono::steady_clock::now() + wait;
    wake_.notify_one();
  }
  thread_.join();
}

// Takes what every channel holds; false when there was nothing.
bool LogWriter::TakeHeld(std::string* into) {
  into->clear();
  for (auto& c : channels_) {
    std::lock_guard lock(c->mutex_);
    into->append(c->held_);
    c->held_.clear();
  }
  return !into->empty();
}

void LogWriter::Run() {
  std::string held;
  for (;;) {
    bool finishing;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return pending_ || finishing_; });
      pending_ = false;
      finishing = finishing_;
    }
    if (TakeHeld(&held) && !WriteOut(convert_(held.data(), held.size()))) {
      dropped_.fetch_add(Texts(held), std::memory_order_relaxed);  // the descriptor's time ran out
    }
    if (finishing) {
      closed_.store(true, std::memory_order_relaxed);
      if (TakeHeld(&held)) dropped_.fetch_add(Texts(held), std::memory_order_relaxed);
      return;
    }
  }
}

// Writes `text` whole; false when the writer is finishing and its time ran
// out first (a reader that stopped reading), or the descriptor failed.
bool LogWriter::WriteOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    pollfd out{fd_, POLLOUT, 0};
    if (poll(&out, 1, kPollMs) <= 0) {
      std::lock_guard lock(mutex_);
      if (finishing_ && std::chrono::steady_clock::now() >= deadline_) return false;
      continue;
    }
    // A pipe that polls writable takes at least a page without blocking.
    const size_t piece = std::min<size_t>(text.size() - done, 4096);
    const ssize_t n = write(fd_, text.data() + done, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // nobody reads any more: the run goes on without its log
    done += static_cast<size_t>(n);
  }
  return true;
}
