// What a test client found wrong, as data: the same events its log lines
// report, for readers that want fields instead of the log's exact text (a
// log pipeline). The log lines are written whether or not anyone listens.
#pragma once

#include <cstdint>
#include <string>

struct ClientFault {
  // short_header, inconsistent_header, short_body, foreign_record (a record
  // of the walk); connection, receive, unknown (the receive loop's failure
  // lines #1, #2, #3); connect, send (the client's operations).
  const char* kind = "";
  uint32_t client = 0;
  uint64_t connection = 0;
  int64_t position = -1;  // the record's offset in its frame's payload, -1 where none
  int64_t size = -1;      // the payload's size, -1 where none
  uint32_t type = 0;      // record faults: the header's fields
  int32_t length = 0, lengthCheck = 0;
  std::string message;    // in English (or the failure's own message)
};

// Called on the thread that found the fault: a client's receive thread or
// the thread that drives the clients, so at the same time from several.
class ClientFaultListener {
 public:
  virtual ~ClientFaultListener() = default;
  virtual void OnClientFault(const ClientFault& fault) noexcept = 0;
};
