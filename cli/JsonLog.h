// --log-format json: every fault a client finds, as one JSON object a line
// (time, kind, client, connection, position, size, the record's fields
// where there is a record, message), for log pipelines and for readers of
// any language. The exact text log is not written then.
//
// One JsonLog per I/O thread, each writing into that thread's channel of
// the log writer (LogWriter), so that the loop never waits for the log.
// Threads: OnClientFault on the sink's thread only.
#pragma once

#include <string>

#include "FaultListener.h"
#include "LogSink.h"

class JsonLog final : public ClientFaultListener {
 public:
  // Writes into `sink`, which must outlive it.
  explicit JsonLog(LogSink& sink) : sink_(sink) {}
  void OnClientFault(const ClientFault& fault) noexcept override;

  // The line for one fault, LF included; `unixMs` is its time.
  static std::string Line(const ClientFault& fault, int64_t unixMs);

 private:
  LogSink& sink_;
};
