#include "ClientCore.h"

#include <cinttypes>
#include <optional>

#include "Packet.h"
#include "Stamp.h"
#include "vcl/SysUtils.h"

// Log texts. The Korean words are code page 949 bytes, written as they are.
namespace {

// "TClient::Execute() 남아있는 패킷량이 부족함 #1. "
constexpr char kShortHeaderFormat[] =
    "TClient::Execute() \xb3\xb2\xbe\xc6\xc0\xd6\xb4\xc2 \xc6\xd0\xc5\xb6\xb7\xae\xc0\xcc "
    "\xba\xce\xc1\xb7\xc7\xd4 #1. %" PRId64 ", %" PRId64 "\n";
// "TClient::Execute() 패킷 무결성 에러 - "
constexpr char kInconsistentHeaderFormat[] =
    "TClient::Execute() \xc6\xd0\xc5\xb6 \xb9\xab\xb0\xe1\xbc\xba \xbf\xa1\xb7\xaf"
    " - %x, %d - %" PRId64 ", %" PRId64 ", %d\n";
// "TClient::Execute() 남아있는 패킷량이 부족함 #2. "
constexpr char kShortBodyFormat[] =
    "TClient::Execute() \xb3\xb2\xbe\xc6\xc0\xd6\xb4\xc2 \xc6\xd0\xc5\xb6\xb7\xae\xc0\xcc "
    "\xba\xce\xc1\xb7\xc7\xd4 #2. %" PRId64 ", %" PRId64 "\n";
// "TClient::Execute() 알 수 없는 패킷 : " -- deliberately without a line
// break: the next log text continues this line.
constexpr char kForeignRecordFormat[] =
    "TClient::Execute() \xbe\xcb \xbc\xf6 \xbe\xf8\xb4\xc2 \xc6\xd0\xc5\xb6"
    " : 0x%02x, Size : %d";
// The receive loop's failure lines, "접속 해제 #1 ", "#2 " and "#3".
constexpr char kConnectionFailureFormat[] = "\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #1 %s\n";
constexpr char kReceiveFailureFormat[] = "\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #2 %s\n";
constexpr char kUnknownFailureText[] = "\xc1\xa2\xbc\xd3 \xc7\xd8\xc1\xa6 #3\n";

// Writes one failure line with an exception's message. Never throws: if
// the conversion to the log's code page fails (out of memory) the message
// goes out unconverted.
void PrintFailure(LogSink* sink, const char* format, const std::string& message) noexcept {
  try {
    LogPrintf(sink, format, ToAnsi(message).c_str());
  } catch (...) {
    LogPrintf(sink, format, message.c_str());
  }
}

}  // namespace

// One frame's walk: reports each fault, counts every record and accounts
// for every echo.
class ClientCore::Walk final : public RecordFaultSink {
 public:
  Walk(ClientCore& core, uint64_t connection, uint64_t arrived)
      : core_(core), counters_(core.counters_), connection_(connection), arrived_(arrived) {}

  bool CloseAsked() const { return close_; }

  void OnFault(const RecordFaultInfo& f) override {
    const RecordHeader& h = f.header;
    const char* kind = "";
    const char* message = "";
    switch (f.fault) {
      case RecordFault::ShortHeader:
        counters_.shortHeader.Add();
        LogPrintf(core_.sink_, kShortHeaderFormat, f.position, f.size);
        kind = "short_header";
        message = "fewer bytes left in the frame than a record header";
        break;
      case RecordFault::InconsistentHeader:
        counters_.inconsistentHeader.Add();
        LogPrintf(core_.sink_, kInconsistentHeaderFormat, h.Type, h.LengthCheck, f.position, f.size, h.Length);
        kind = "inconsistent_header";
        message = "a record header whose LengthCheck is not Length - 1";
        break;
      case RecordFault::ShortBody:
        counters_.shortBody.Add();
        LogPrintf(core_.sink_, kShortBodyFormat, f.position, f.size);
        kind = "short_body";
        message = "fewer bytes left in the frame than the record's body";
        break;
      case RecordFault::ForeignRecord:
        counters_.foreignRecord.Add();
        LogPrintf(core_.sink_, kForeignRecordFormat, h.Type, h.Length);
        close_ = true;
        kind = "foreign_record";
        message = "a record of an unknown type; the connection is closed";
        break;
    }
    if (core_.listener_.load() != nullptr) {
      core_.Tell({kind, core_.index_, connection_, f.position, f.size, h.Type, h.Length, h.LengthCheck, message});
    }
  }

  // The record is counted last: a reader that sees the count sees what
  // the record did.
  void OnRecord(const RecordHeader&, std::span<const uint8_t> body) override {
    const std::optional<::Stamp> read = ReadStamp(body);
    if (!read || read->run != ThisRun()) {
      counters_.unstamped.Add();
      counters_.records.Add();
      return;
    }
    const ::Stamp stamp = *read;
    EchoTracker& tracker = core_.tracker_;
    const EchoResult result = tracker.Check(stamp, core_.index_, connection_, core_.SentOn(connection_));
    const uint64_t figuresFrom = core_.figuresFrom_ != nullptr ? *core_.figuresFrom_ : 0;
    if (result.verdict == EchoVerdict::Matched && stamp.written < figuresFrom) {
      // Its record was the warm-up's: so is its echo (a reply counts in
      // the window of its request).
      core_.tally_.Add<&ClientTotals::warmupAnswered>();
      if (result.lost > 0) core_.tally_.Add<&ClientTotals::lost>(nullptr, result.lost);
    } else {
      core_.tally_.Echo(result);
      if (result.verdict == EchoVerdict::Matched || result.verdict == EchoVerdict::Reordered) Time(stamp);
    }
    if (result.verdict == EchoVerdict::Misrouted) core_.misroutes_.Note(stamp.client);
    core_.echoConnection_.store(tracker.Connection(), std::memory_order_relaxed);
    core_.echoExpected_.store(tracker.Expected(), std::memory_order_relaxed);
    counters_.records.Add();
  }

 private:
  // The frame's arrival, unless the driver knew it, is read off the clock
  // at its first echo, so a frame of the server's own records costs no
  // clock read.
  void Time(const ::Stamp& stamp) {
    if (arrived_ == 0) arrived_ = StampClock();
    auto micros = [this](uint64_t since) { return arrived_ > since ? (arrived_ - since) / 1000 : 0; };
    core_.tally_.Timed(micros(stamp.written), micros(stamp.due));
  }

  ClientCore& core_;
  ClientCounters& counters_;
  const uint64_t connection_;
  uint64_t arrived_ = 0;
  bool close_ = false;
};

uint64_t ClientCore::Stamp(std::span<uint8_t> body, uint64_t connection, uint64_t due) {
  // The sequence counts per connection: a new one starts again at 0.
  if (connection != sendConnection_.load(std::memory_order_relaxed)) {
    sendConnection_.store(connection, std::memory_order_release);
    sendSequence_.store(0, std::memory_order_release);
  }
  const uint64_t sequence = sendSequence_.load(std::memory_order_relaxed);
  WriteStamp(body, {ThisRun(), index_, static_cast<uint32_t>(connection), sequence, StampClock(), due});
  sendSequence_.store(sequence + 1, std::memory_order_release);
  return sequence;
}

void ClientCore::Sent(uint64_t bytes, bool stamped) { tally_.Sent(bytes, stamped, stamped); }

void ClientCore::ConnectFailed(const std::string& message) {
  counters_.connectFailures.Add();
  PrintFailure(sink_, "TClient::Connect() %s\n", message);
  Tell({"connect", index_, 0, -1, -1, 0, 0, 0, message});
}

void ClientCore::SendFailed(const std::string& message, uint64_t connection) {
  counters_.sendFailures.Add();
  Tell({"send", index_, connection, -1, -1, 0, 0, 0, message});
}

void ClientCore::SendFailureLine(const std::string& message, int64_t size) {
  try {
    LogPrintf(sink_, "TClient::SendPacket() %s, %" PRId64 "\n", ToAnsi(message).c_str(), size);
  } catch (...) {
    LogPrintf(sink_, "TClient::SendPacket() %s, %" PRId64 "\n", message.c_str(), size);
  }
}

bool ClientCore::Frame(uint64_t connection, std::span<const uint8_t> payload, std::span<uint8_t> bodyArea,
                       uint64_t arrived) {
  counters_.bytesReceived.Add(FrameCountSize + payload.size());
  Walk walk(*this, connection, arrived);
  WalkRecords(payload, bodyArea, walk);
  return walk.CloseAsked();
}

void ClientCore::Failure(ReceiveFailure failure, const std::string& message, uint64_t connection) noexcept {
  const char* kind = "";
  switch (failure) {
    case ReceiveFailure::Connection:
      counters_.connectionFailures.Add();
      PrintFailure(sink_, kConnectionFailureFormat, message);
      kind = "connection";
      break;
    case ReceiveFailure::Receive:
      counters_.receiveFailures.Add();
      PrintFailure(sink_, kReceiveFailureFormat, message);
      kind = "receive";
      break;
    case ReceiveFailure::Unknown:
      counters_.unknownFailures.Add();
      LogPrintf(sink_, "%s", kUnknownFailureText);
      kind = "unknown";
      break;
  }
  if (listener_.load() == nullptr) return;
  try {
    Tell({kind, index_, connection, -1, -1, 0, 0, 0, message});
  } catch (...) {  // like the line itself, never a reason to leave the loop
  }
}

uint64_t ClientCore::SentOn(uint64_t connection) const {
  // Connection, sequence, connection again: a sequence read while the
  // sender moved to a new connection is not taken for the old one's.
  const uint64_t before = sendConnection_.load(std::memory_order_acquire);
  const uint64_t sent = sendSequence_.load(std::memory_order_acquire);
  const uint64_t after = sendConnection_.load(std::memory_order_acquire);
  return before == connection && after == connection ? sent : EchoTracker::kUnknown;
}

uint64_t ClientCore::InFlight(uint64_t connection) const {
  if (connection == 0 || connection != sendConnection_.load(std::memory_order_relaxed)) return 0;
  const uint64_t sent = sendSequence_.load(std::memory_order_relaxed);
  const uint64_t answered =
      echoConnection_.load(std::memory_order_relaxed) == connection ? echoExpected_.load(std::memory_order_relaxed) : 0;
  return sent > answered ? sent - answered : 0;
}

void ClientCore::Tell(ClientFault fault) const {
  if (ClientFaultListener* listener = listener_.load()) listener->OnClientFault(fault);
}
