// --log-format json: every fault a client finds, as one JSON object a line
// on standard output (time, kind, client, connection, position, size, the
// record's fields where there is a record, message), for log pipelines and
// for readers of any language. The exact text log is not written then.
//
// Threads: OnClientFault runs on any client's receive thread and on the
// driving thread at once; one lock keeps each line whole.
#pragma once

#include <mutex>

#include "FaultListener.h"

class JsonLog final : public ClientFaultListener {
 public:
  // Writes to descriptor `fd`; a write that fails (a closed pipe) is dropped.
  explicit JsonLog(int fd) : fd_(fd) {}
  void OnClientFault(const ClientFault& fault) noexcept override;

  // The line for one fault, LF included; `unixMs` is its time.
  static std::string Line(const ClientFault& fault, int64_t unixMs);

 private:
  const int fd_;
  std::mutex mutex_;  // guards writes to fd_
};
