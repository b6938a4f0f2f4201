// The reference frame server: echo, a scripted fault, a taken port.
#include <gtest/gtest.h>

#include "App_Client.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Packet.h"
#include "ReferenceServer.h"
#include "indy/IdTCPClient.h"

namespace {

TEST(ReferenceServer, EchoesEveryFrameWhole) {
  ReferenceServer server;
  TIdTCPClient c;
  c.Connect("127.0.0.1", server.Port());
  TMemoryStream out, in;
  for (int32_t length : {0, 1, 1999, 70000}) {
    Bytes record = Record(TestPacketType, length, length - 1, static_cast<size_t>(length));
    out.Clear();
    out.Write(record.data(), static_cast<int64_t>(record.size()));
    c.IOHandler->Write(&out, 0, true);
    in.Clear();
    c.IOHandler->ReadStream(&in, -1);
    EXPECT_EQ(Bytes(in.Memory(), in.Memory() + in.Size()), record) << length;
  }
}

TEST(ReferenceServer, PlaysAFaultOnTheFirstFrame) {
  ReferenceServer server({"--fault", "short-body"});
  LogCapture log;
  TClient client;
  client.Connect("127.0.0.1", server.Port());
  uint8_t body[1000] = {};
  client.SendPacket(TestPacketType, body, 1000);
  std::string line = Cp949("TClient::Execute() 남아있는 패킷량이 부족함 #2. 12, 22\n");
  ASSERT_TRUE(log.WaitFor(line));
  EXPECT_EQ(log.Text(), line);
}

TEST(ReferenceServer, SaysSoWhenItsPortIsTaken) {
  LoopbackServer holder;
  std::string errors;
  int status = ReferenceServer::RunToEnd({"--port", std::to_string(holder.Port())}, &errors);
  EXPECT_EQ(status, 2);
  EXPECT_NE(errors.find("127.0.0.1:" + std::to_string(holder.Port()) + " is already in use"),
            std::string::npos)
      << errors;
}

}  // namespace
