// frameload-cli's log on its way out, off the I/O threads. Each I/O thread
// writes its lines into a channel of its own, a bounded buffer; one writer
// thread takes what the channels hold, converts it (code page 949 to UTF-8,
// lines left out) and writes it to the log's descriptor. A channel that is
// full drops the line and counts it: a storm of faults, or a reader of the
// log that stops reading (`| less` left open), never stalls a loop that
// sends and receives, and never shows as the server's latency.
//
//   I/O thread 0 --Write--> [ channel 0 ] --+
//   I/O thread 1 --Write--> [ channel 1 ] --+--> writer thread --> fd
//
// Lines of one channel keep their order; the channels' lines interleave
// by the writer's turns (each client's lines come from one thread).
//
// Threads: each channel's Write on its own producer thread; Finish,
// Dropped and the destructor on the thread that made the writer. Ownership:
// owns its thread; the descriptor is the caller's and must stay open until
// Finish returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogSink.h"

class LogWriter {
 public:
  // What the writer does to the text before writing it (the encoding, the
  // lines left out); it runs on the writer thread alone.
  using Convert = std::function<std::string(const char* text, size_t size)>;
  static constexpr size_t kChannelBytes = 256 * 1024;

  class Channel final : public LogSink {
   public:
    explicit Channel(LogWriter& writer) : writer_(writer) {}
    // Takes the text, or drops and counts it when the channel is full.
    void Write(const char* text, size_t size) noexcept override;

   private:
    friend class LogWriter;
    LogWriter& writer_;
    std::mutex mutex_;
    std::string held_;  // guarded by mutex_
  };

  LogWriter(int fd, int channels, Convert convert, size_t channelBytes = kChannelBytes);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  Channel& At(int i) { return *channels_[static_cast<size_t>(i)]; }
  std::vector<LogSink*> Sinks();
  // Writes what the channels hold, waiting at most `wait` for the
  // descriptor to take it; what it does not take by then is counted
  // dropped. The writer thread ends; later writes are dropped.
  void Finish(std::chrono::milliseconds wait);
  // Texts (lines, as a rule) dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run();
  bool TakeHeld(std::string* into);
  bool WriteOut(const std::string& text);

  const int fd_;
  const Convert convert_;
  const size_t channelBytes_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;                                  // guarded by mutex_
  bool finishing_ = false;                                // guarded by mutex_
  std::chrono::steady_clock::time_point deadline_{};      // guarded by mutex_
  std::atomic<bool> closed_{false};
  std::thread thread_;
};
