// The built program in a real X server (Xvfb), used as a person would: find
// the window, check where it sits, click its buttons with xdotool, and see
// what a recording server on 127.0.0.1:6400 receives. A screenshot is left
// in the build folder (e2e-window.png) to look at.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "Desktop.h"
#include "RecordingServer.h"

namespace {

using namespace std::chrono_literals;

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry WindowGeometry(const VirtualDisplay& display, const std::string& window) {
  // "Window N\n  Position: X,Y (screen: 0)\n  Geometry: WxH\n"
  std::string text = display.Shell("xdotool getwindowgeometry " + window);
  Geometry g;
  if (auto at = text.find("Position:"); at != std::string::npos) {
    std::sscanf(text.c_str() + at, "Position: %d,%d", &g.x, &g.y);
  }
  if (auto at = text.find("Geometry:"); at != std::string::npos) {
    std::sscanf(text.c_str() + at, "Geometry: %dx%d", &g.width, &g.height);
  }
  return g;
}

void ClickAt(const VirtualDisplay& display, const std::string& window, int x, int y) {
  display.Shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                std::to_string(y) + " click 1");
}

TEST(EndToEnd, AnOperatorConnectsSendsAndDisconnectsThirtyClients) {
  RecordingServer server;
  VirtualDisplay display(1280, 800);
  const std::string log = std::string(FRAMELOAD_BUILD_DIR) + "/e2e-log.txt";
  Process program({FRAMELOAD_PROGRAM}, {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"}, log);

  int status = 0;
  std::string window =
      display.Shell("timeout 20 xdotool search --sync --onlyvisible --name '^Win_Main$' | head -1",
                    &status);
  while (!window.empty() && window.back() == '\n') window.pop_back();
  ASSERT_FALSE(window.empty()) << "no window appeared; program said:\n" << ReadFile(log);
  std::this_thread::sleep_for(300ms);  // let the placement after showing settle

  Geometry g = WindowGeometry(display, window);
  EXPECT_EQ(g.width, 293);
  EXPECT_EQ(g.height, 168);
  EXPECT_EQ(g.x + g.width, 1280) << "right edge on the screen's right edge";
  EXPECT_EQ(g.y, 0);

  ClickAt(display, window, 220, 34);  // 접속, count "30"
  EXPECT_TRUE(server.WaitUntil([&](auto&) { return server.OpenCount() == 30; }));
  ClickAt(display, window, 220, 85);  // 패킷
  EXPECT_TRUE(server.WaitUntil([](const auto& connections) {
    for (const auto& c : connections) {
      if (c.frames < 5) return false;
    }
    return connections.size() == 30;
  }));
  display.Shell("import -window root " + std::string(FRAMELOAD_BUILD_DIR) + "/e2e-window.png");
  ClickAt(display, window, 220, 134);  // 해제
  EXPECT_TRUE(server.WaitUntil([&](auto&) { return server.OpenCount() == 0; }));
  for (const auto& c : server.Connections()) EXPECT_EQ(c.malformed, 0);

  // Traffic has stopped: the counts stay where they are.
  auto before = server.Connections();
  std::this_thread::sleep_for(300ms);
  auto after = server.Connections();
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].frames, before[i].frames) << i;

  display.Shell(std::string(FRAMELOAD_CLOSE_WINDOW) + " " + window);
  EXPECT_EQ(program.Wait(20), 0) << ReadFile(log);
}

}  // namespace
