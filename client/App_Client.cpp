#include "App_Client.h"

#include <cinttypes>
#include <cstdio>
#include <span>
#include <thread>

#include "Packet.h"
#include "Stamp.h"
#include "vcl/MemoryStream.h"

namespace {

// A receive stream starts with room for any frame of the program's own
// (at most 2011 payload bytes), so that echoes never make it grow, and
// keeps at most 64 KiB between frames: what an unusually large frame took
// goes back once it has been walked.
constexpr int64_t kStreamStartBytes = 4 * 1024;
constexpr int64_t kStreamKeepBytes = 64 * 1024;

// Closes the connection the receive thread last read from, with its unread
// input. Only that one: by the time the thread gets here the UI thread may
// have closed it and opened a new connection, which must be left alone.
void CloseReadConnection(TIdTCPClient& connection) {
  connection.DisconnectConnection(connection.IOHandler->LastReadConnection());
}

}  // namespace

TClient::TClient(uint32_t index) : TThread(false), Connection(new TIdTCPClient()), index_(index) {
  SetPriority(tpTimeCritical);
  AfterConstruction();
}

TClient::~TClient() {
  Terminate();
  Connection->Disconnect();  // ends a wait for a frame in progress
  WaitFor();
  delete Connection;
}

bool TClient::IsConnected() {
  try {
    return Connection != nullptr && Connection->Connected();
  } catch (const Exception&) {
    return false;
  }
}

void TClient::Connect(const std::string& host, uint16_t port) {
  core_.ConnectAttempted();
  try {
    Connection->Connect(host, port);
  } catch (const Exception& e) {
    core_.ConnectFailed(e.Message);
  }
}

void TClient::Disconnect() {
  try {
    core_.Disconnect([this] {
      if (IsConnected()) {
        Connection->Disconnect();
        Connection->IOHandler->InputBuffer->Clear();
      }
    });
  } catch (const Exception&) {
  }
}

void TClient::SendPacket(int32_t type, const void* body, int32_t length) {
  Send(type, body, length, nullptr);
}

void TClient::SendStamped(const void* body, int32_t length, uint64_t due) {
  Send(static_cast<int32_t>(TestPacketType), body, length, &due);
}

void TClient::Send(int32_t type, const void* body, int32_t length, const uint64_t* due) {
  TMemoryStream stream;  // released on every path by its scope
  if (!IsConnected()) {
    if (due != nullptr) core_.Skipped();
    return;
  }
  const bool stamped = due != nullptr && body != nullptr && length >= StampSize;
  uint64_t sequence = 0;
  try {
    auto header = EncodeRecordHeader(static_cast<uint32_t>(type), length);
    stream.Write(header.data(), header.size());
    if (body != nullptr) stream.Write(body, length);
    if (stamped) {
      sequence = core_.Stamp(std::span<uint8_t>(stream.Memory() + RecordHeaderSize, StampSize),
                             Connection->ConnectionNumber(), *due);
    }
    stream.SetPosition(0);
    Connection->IOHandler->Write(&stream, 0, true);
    core_.Sent(static_cast<uint64_t>(FrameCountSize + stream.Size()), stamped);
  } catch (const Exception& e) {
    if (stamped) core_.Unstamp(sequence);
    core_.SendFailure(e.Message, Connection->ConnectionNumber(), stream.Size(), [this] { Disconnect(); });
  }
}

uint64_t TClient::InFlight() const {
  return Connection->Connected() ? core_.InFlight(Connection->ConnectionNumber()) : 0;
}

ClientTotals TClient::Totals() const { return stats_.counters.Read(InFlight()); }

void TClient::Recover() {
  // A failing close must not end the thread: the client has to keep
  // receiving after its next Connect.
  try {
    CloseReadConnection(*Connection);
  } catch (...) {
  }
}

void TClient::Execute() {
  TMemoryStream stream;
  stream.SetCapacity(kStreamStartBytes);
  uint8_t body[ReceiveBodyCapacity];
  bool tookFrame = false, failed = false;
  while (!Terminated()) {
    // An unconnected client sleeps until a Connect (or the destructor's
    // close) wakes it, never spinning; one that has just taken a frame goes
    // straight back to its wait, so that a busy server's frames are not held
    // to one a millisecond. After a failure it pauses a millisecond.
    if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!tookFrame && !Connection->WaitUntilConnected(std::chrono::milliseconds(100))) continue;
    tookFrame = failed = false;
    auto fail = [this, &failed](ReceiveFailure kind, const std::string& message) {
      failed = true;
      core_.Failure(kind, message, Connection->IOHandler->LastReadConnection());
      Recover();
    };
    try {
      if (!IsConnected()) continue;
      stream.Clear();
      Connection->IOHandler->ReadStream(&stream, -1);
      const uint64_t connection = Connection->IOHandler->LastReadConnection();
      const auto payload = std::span<const uint8_t>(stream.Memory(), static_cast<size_t>(stream.Size()));
      if (core_.Frame(connection, payload, body)) Connection->DisconnectConnection(connection);
      tookFrame = true;
    } catch (const EIdClosedSocket&) {
      failed = true;
      Recover();
    } catch (const EIdConnClosedGracefully&) {
      failed = true;
      core_.ClosedByServer();  // an orderly close is no fault: no line
      Recover();
    } catch (const EIdException& e) {
      fail(ReceiveFailure::Connection, e.Message);
    } catch (const Exception& e) {
      fail(ReceiveFailure::Receive, e.Message);
    } catch (...) {
      fail(ReceiveFailure::Unknown, "an unknown failure");
    }
    stream.Clear();
    if (stream.Capacity() > kStreamKeepBytes) {
      stream.Trim(kStreamKeepBytes);
      stream.SetCapacity(kStreamStartBytes);
    }
    // Counted once everything the frame did is done, its memory given back
    // included.
    if (tookFrame) core_.FrameDone();
  }
}
