// A failure while the receive loop reports a failure must not end the
// receive thread. Here converting a message to the log's code page fails as
// it would when memory runs out: the linker sends every ToAnsi call of this
// binary through the wrapper below.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "App_Client.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Packet.h"
#include "Wait.h"

// ToAnsi for this binary: messages of the receive loop's failures cannot be
// converted.
std::string WrappedToAnsi(const std::string& utf8) asm(
    "__wrap__Z6ToAnsiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
std::string RealToAnsi(const std::string& utf8) asm(
    "__real__Z6ToAnsiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");

std::string WrappedToAnsi(const std::string& utf8) {
  if (utf8.starts_with("Invalid frame byte count")) throw std::bad_alloc();
  return RealToAnsi(utf8);
}

namespace {

TEST(FailureReport, AReportThatCannotBeConvertedStillLeavesTheThreadReceiving) {
  LoopbackServer server;
  LogCapture log;
  TClient client;
  client.Connect("127.0.0.1", server.Port());
  {
    Peer peer = server.Accept();
    peer.Send(Bytes{0xFF, 0xFF, 0xFF, 0xFB});  // a negative count: clause #1 reports it
    EXPECT_TRUE(peer.WaitForClose()) << "the recovery closes the connection";
  }
  // The message goes out unconverted (it is plain ASCII, so the same bytes).
  const std::string line = Cp949("접속 해제 #1 Invalid frame byte count -5.\n");
  EXPECT_TRUE(log.WaitFor(line));
  EXPECT_TRUE(WaitFor([&] { return !client.IsConnected(); }));

  client.Connect("127.0.0.1", server.Port());
  Peer peer = server.Accept();
  peer.Send(Frame(Bytes(11, 0)));  // the thread still reads and walks
  const std::string next = Cp949("TClient::Execute() 남아있는 패킷량이 부족함 #1. 0, 11\n");
  EXPECT_TRUE(log.WaitFor(next));
  EXPECT_EQ(log.Text(), line + next);
}

}  // namespace
