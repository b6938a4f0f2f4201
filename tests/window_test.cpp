// The main window on Qt's offscreen platform, its handlers driven through
// its real buttons, against a recording server on 127.0.0.1:6400.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <memory>
#include <sstream>

#include "Application.h"
#include "Form_Main.h"
#include "LogCapture.h"
#include "RecordingServer.h"

namespace {

// Points at main's local server, set before the tests run; global so that captureless lambdas can
// reach it.
RecordingServer* Server = nullptr;

// Runs the event loop for `ms` milliseconds: timers fire, boxes open.
void Pump(int ms) {
  // An error box opened by a handler runs its own event loop inside processEvents, so Pump does
  // not return until something closes the box; in these tests that is a BoxWatcher.
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Closes every error box that opens while it lives and keeps its texts.
class BoxWatcher {
 public:
  // A click that opens a box does not return until the box is closed. The timer still fires in the
  // box's nested event loop, which is how it gets closed, so a watcher must exist before the
  // click.
  BoxWatcher() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The cast gives null when no modal widget is open or when it is not a message box.
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts_.push_back(box->text().toStdString());
        titles_.push_back(box->windowTitle().toStdString());
        icon_ = box->icon();
        // Ends the box's loop and lets the blocked click return, so the texts are stored first.
        box->accept();
      }
    });
    timer_.start();
  }
  const std::vector<std::string>& Texts() const { return texts_; }
  const std::vector<std::string>& Titles() const { return titles_; }
  QMessageBox::Icon Icon() const { return icon_; }

 private:
  QTimer timer_;
  std::vector<std::string> texts_, titles_;
  QMessageBox::Icon icon_ = QMessageBox::NoIcon;
};

// Counts on the client's side; OpenCount gives the server's view, which can lag behind it.
int ConnectedClients() {
  int n = 0;
  for (TClient* c : Clients) n += c->IsConnected();
  return n;
}

class WindowTest : public ::testing::Test {
 protected:
  // Disconnect reads its count from the field, where the last test may have left anything, so the
  // field is set to 100 first to reach all clients.
  void SetUp() override {
    // Every test starts with all clients closed, traffic stopped, count "30".
    LogCapture quiet;
    Win_Main->Edit_Number->setText("100");
    Win_Main->Btn_Disconnect->click();
    Win_Main->Edit_Number->setText("30");
    // The click closes the client's end, and the server notices a little later on its own thread.
    // Without the wait, a late close would disturb the next test's counts.
    ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 0; }));
    // The server's list keeps closed connections and grows through the whole program, so a test
    // finds its own by skipping this many.
    base_ = Server->Connections().size();
  }

  // The connections accepted since the test began, in accept order.
  std::vector<RecordingServer::Connection> Accepted() const {
    // One copy supplies both iterators; two calls would give iterators into different vectors.
    auto all = Server->Connections();
    return {all.begin() + static_cast<long>(base_), all.end()};
  }

  void Click(QPushButton* button, const char* count) {
    Win_Main->Edit_Number->setText(QString::fromUtf8(count));
    button->click();
  }

  size_t base_ = 0;
};

TEST_F(WindowTest, LayoutMatchesTheForm) {
  TWin_Main& w = *Win_Main;
  EXPECT_EQ(w.windowTitle(), "Win_Main");
  EXPECT_EQ(w.size(), QSize(293, 168));
  struct Expect {
    QWidget* widget;
    QRect rect;
    const char8_t* caption;
  } const controls[] = {
      {w.Btn_Connect, {160, 16, 121, 37}, u8"접속"},
      {w.Btn_Packet, {160, 67, 121, 37}, u8"패킷"},
      {w.Btn_Disconnect, {160, 116, 121, 37}, u8"해제"},
  };
  for (const Expect& c : controls) {
    auto* button = static_cast<QPushButton*>(c.widget);
    EXPECT_EQ(button->geometry(), c.rect);
    EXPECT_EQ(button->text(), QString::fromUtf8(c.caption));
    EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(button->isCheckable());
  }
  EXPECT_EQ(w.Edit_Number->geometry(), QRect(20, 32, 121, 21));
  EXPECT_EQ(w.Edit_Number->text(), "30");
  EXPECT_NE(w.Edit_Number->focusPolicy(), Qt::NoFocus);
  QRect label = w.Edit_Number->EditLabel->geometry();
  EXPECT_EQ(label.left(), 20);
  // QRect::bottom() is the last row inside the rectangle, so a bottom of 28 means the label ends
  // at 29, and 3 more pixels reach the field's top at 32.
  EXPECT_EQ(label.bottom() + 1 + 3, 32) << "3 px above the field";
  EXPECT_EQ(w.Edit_Number->EditLabel->text(), QString::fromUtf8(u8"클라이언트 수"));
  EXPECT_EQ(w.Timer_Test->interval(), 70);
  EXPECT_EQ(w.Timer_Test->timerType(), Qt::PreciseTimer);
  EXPECT_FALSE(w.Timer_Test->isActive());
  EXPECT_EQ(w.font().pixelSize(), 11);
}

TEST_F(WindowTest, SitsInTheTopRightCornerOfThePrimaryScreen) {
  QRect screen = QGuiApplication::primaryScreen()->geometry();
  QRect frame = Win_Main->frameGeometry();
  // Both rectangles count their last column as inside, so the right edges compare equal without an
  // adjustment.
  EXPECT_EQ(frame.right(), screen.right());
  EXPECT_EQ(frame.top(), screen.top());
}

TEST_F(WindowTest, ConnectConnectsTheFirstNClientsInOrder) {
  LogCapture log;
  Click(Win_Main->Btn_Connect, "5");
  EXPECT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 5; }));
  for (int i = 0; i < MaxClients; ++i) EXPECT_EQ(Clients[i]->IsConnected(), i < 5) << i;
  EXPECT_EQ(log.Text(), "");
  // Closed connections are listed too, so this also rules out an extra one that was opened and
  // dropped.
  EXPECT_EQ(Accepted().size(), 5u);
}

TEST_F(WindowTest, PacketStartsTicksThatSendOneGoodRecordPerConnectedClient) {
  LogCapture log;
  Click(Win_Main->Btn_Connect, "4");
  ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 4; }));
  Win_Main->Edit_Number->setText("6");  // two of these six are not connected
  Win_Main->Btn_Packet->click();
  EXPECT_TRUE(Win_Main->Timer_Test->isActive());
  Pump(500);
  Win_Main->Timer_Test->stop();
  // Frames may still be on their way when the timer stops, so this waits for the first and last
  // connections to agree on a count above zero.
  ASSERT_TRUE(Server->WaitUntil([this](auto&) {
    auto a = Accepted();
    return a.size() == 4 && a[0].frames > 0 && a[0].frames == a[3].frames;
  }));

  std::istringstream lines(log.Text());
  int ticks = 0;
  // A tick prints one line holding a number, so the number of lines is the number of ticks to
  // expect in every connection's frames.
  for (std::string line; std::getline(lines, line); ++ticks) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("-0123456789"), std::string::npos) << line;
  }
  // At 70 ms a tick, 500 ms has room for about seven; three allows for a slow machine.
  EXPECT_GE(ticks, 3);
  for (const auto& c : Accepted()) {
    EXPECT_EQ(c.frames, ticks) << "one record per client per tick";
    EXPECT_EQ(c.malformed, 0);
    EXPECT_GE(c.minLength, 1000);
    EXPECT_LE(c.maxLength, 1999);
  }
}

TEST_F(WindowTest, BodyLengthsSpreadOverTheWholeRange) {
  LogCapture log;
  Click(Win_Main->Btn_Connect, "100");
  ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 100; }));
  // Calling the handler directly gives exactly 10 ticks whatever the clock does: 10 times 100
  // clients is the 1000 frames awaited below.
  for (int tick = 0; tick < 10; ++tick) Win_Main->Timer_TestTimer(Win_Main);
  ASSERT_TRUE(Server->WaitUntil([this](auto&) {
    int frames = 0;
    for (const auto& c : Accepted()) frames += c.frames;
    return frames == 1000;
  }));
  // Both start outside the range on the far side, so the first connection replaces them.
  int32_t lo = 2000, hi = 0;
  for (const auto& c : Accepted()) {
    EXPECT_EQ(c.malformed, 0);
    lo = std::min(lo, c.minLength);
    hi = std::max(hi, c.maxLength);
  }
  // 1000 draws from 1000..1999: both ends of the range are within 50.
  EXPECT_LT(lo, 1050);
  // With even, independent draws, the chance that 1000 of them all miss a given 50 of the 1000
  // values is 0.95 to the power 1000, about 5e-23.
  EXPECT_GT(hi, 1949);
}

TEST_F(WindowTest, PacketWhileRunningKeepsThePeriod) {
  Win_Main->Btn_Packet->click();
  Pump(40);
  // About 30 of the 70 ms are left here; a restarted timer would show nearly 70 again.
  int before = Win_Main->Timer_Test->remainingTime();
  Win_Main->Btn_Packet->click();
  int after = Win_Main->Timer_Test->remainingTime();
  Win_Main->Timer_Test->stop();
  EXPECT_LE(after, before) << "a second press must not restart the period";
}

TEST_F(WindowTest, DisconnectClosesTheFirstNAndStopsTheTimerEvenForNoClients) {
  LogCapture log;
  Click(Win_Main->Btn_Connect, "5");
  ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 5; }));
  // WaitUntil sleeps without running Qt's event loop, and nothing here calls Pump, so no tick
  // fires to add a line to the log checked at the end.
  Win_Main->Btn_Packet->click();

  Click(Win_Main->Btn_Disconnect, "2");  // a lowered count leaves 2..4 connected
  EXPECT_FALSE(Win_Main->Timer_Test->isActive());
  EXPECT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 3; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Clients[i]->IsConnected(), i >= 2) << i;

  for (const char* none : {"0", "-3"}) {
    // Started again for each count, so that each press has a running timer to stop.
    Win_Main->Btn_Packet->click();
    Click(Win_Main->Btn_Disconnect, none);
    EXPECT_FALSE(Win_Main->Timer_Test->isActive()) << none;
  }
  EXPECT_EQ(ConnectedClients(), 3);
  // Both lines come from the count of 2; "0" and "-3" stop the timer but close nobody.
  EXPECT_EQ(log.Text(), "TClient::Disconnect()\nTClient::Disconnect()\n");
}

TEST_F(WindowTest, ACountAbove100ActsOnTheHundredClients) {
  LogCapture log;
  Click(Win_Main->Btn_Connect, "150");
  EXPECT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 100; }));
  Win_Main->Timer_TestTimer(Win_Main);
  EXPECT_TRUE(Server->WaitUntil([this](auto&) {
    int frames = 0;
    for (const auto& c : Accepted()) frames += c.frames;
    return frames == 100;
  }));
  // The largest count that still reads as an integer; one more is refused as unreadable.
  Click(Win_Main->Btn_Disconnect, "2147483647");
  EXPECT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 0; }));
  std::string lines = log.Text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1 + 100) << "a tick line and 100 closes";
}

TEST_F(WindowTest, AnUnreadableCountShowsItsBoxAndChangesNothing) {
  LogCapture log;
  BoxWatcher boxes;
  Click(Win_Main->Btn_Connect, "abc");
  // Can be checked at once: the click returned only after the watcher had closed the box.
  EXPECT_EQ(ConnectedClients(), 0);

  Click(Win_Main->Btn_Connect, "3");
  ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 3; }));
  Win_Main->Btn_Packet->click();
  Click(Win_Main->Btn_Disconnect, "3 ");  // trailing space: unreadable
  EXPECT_TRUE(Win_Main->Timer_Test->isActive()) << "the timer keeps running";
  Win_Main->Timer_Test->stop();
  EXPECT_EQ(ConnectedClients(), 3) << "nobody is disconnected";

  // The message puts two single quotes on either side of the text, and the text keeps its trailing
  // space.
  ASSERT_EQ(boxes.Texts(), (std::vector<std::string>{"''abc'' is not a valid integer value.",
                                                       "''3 '' is not a valid integer value."}));
  EXPECT_EQ(boxes.Titles()[0], QCoreApplication::applicationName().toStdString());
  EXPECT_EQ(boxes.Icon(), QMessageBox::Critical);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(WindowTest, ARunningTimerReportsAnUnreadableCountOnceUntilItReadsAgain) {
  LogCapture log;
  BoxWatcher boxes;
  Win_Main->Btn_Packet->click();
  Win_Main->Edit_Number->setText("");
  Pump(400);  // several ticks
  // Some five ticks fail in this time, but only the first opens a box.
  EXPECT_EQ(boxes.Texts().size(), 1u);
  EXPECT_EQ(log.Text(), "") << "a failing tick prints nothing";

  // Zero is readable, so ticks print their lines again though they have no client to serve. That
  // also re-arms the report, which is why "x" below gets a box of its own.
  Win_Main->Edit_Number->setText("0");
  Pump(200);
  std::string ticks = log.Text();
  EXPECT_GE(std::count(ticks.begin(), ticks.end(), '\n'), 1) << "ticks resume";

  Win_Main->Edit_Number->setText("x");
  Pump(300);
  Win_Main->Timer_Test->stop();
  EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"'''' is not a valid integer value.",
                                                       "''x'' is not a valid integer value."}));
}

TEST_F(WindowTest, EveryKindOfCountTextThroughTheWindow) {
  LogCapture log;
  BoxWatcher boxes;
  const struct {
    std::string text;
    int clients;  // -1: unreadable
  } cases[] = {
      {"", -1},         {"   ", -1},       {"abc", -1},         {"3 ", -1},
      {"+", -1},        {"$", -1},         {"0x", -1},          {"1e3", -1},
      {"%s%n%x", -1},   {"<b>2</b>", -1},  {"\xef\xbc\x91", -1}, {"2147483648", -1},
      {std::string(10000, '9'), -1},       {"-1", 0},           {"0", 0},
      {"  +7", 7},      {"x0A", 10},       {"$64", 100},        {"0x7FFFFFFF", 100},
      {"-2147483648", 0}, {std::string(10000, ' ') + "5", 5},
  };
  size_t expectedBoxes = 0;
  // Readable texts may have leading spaces, a sign or a hexadecimal prefix: "x0A" is 10 and "$64"
  // is 100. Larger values act on the 100 clients, negative ones on none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Win_Main->Edit_Number->setText(QString::fromStdString(c.text));
    Win_Main->Btn_Connect->click();
    if (c.clients < 0) {
      ++expectedBoxes;
      ASSERT_EQ(boxes.Texts().size(), expectedBoxes);
      // Compared whole, so format specifiers, markup and 10000 digits must all come through
      // unchanged.
      EXPECT_EQ(boxes.Texts().back(), "''" + c.text + "'' is not a valid integer value.");
      EXPECT_EQ(ConnectedClients(), 0);
    } else {
      EXPECT_TRUE(Server->WaitUntil([&](auto&) { return Server->OpenCount() == c.clients; }));
      for (int i = 0; i < MaxClients; ++i) ASSERT_EQ(Clients[i]->IsConnected(), i < c.clients) << i;
    }
    // Pressed with the same text still in the field, so an unreadable one brings a second box,
    // counted on the next line. The count of 100 then clears up for the next case.
    Win_Main->Btn_Disconnect->click();
    expectedBoxes += c.clients < 0;
    Win_Main->Edit_Number->setText("100");
    Win_Main->Btn_Disconnect->click();
    ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 0; }));
  }
  // Two boxes for each of the 13 unreadable texts make 26, and none for the readable ones.
  EXPECT_EQ(boxes.Texts().size(), expectedBoxes);
}

TEST_F(WindowTest, DisconnectWhileAHundredClientsWaitInReads) {
  LogCapture log;
  Click(Win_Main->Btn_Connect, "100");
  ASSERT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 100; }));
  Pump(50);  // every receive thread is now waiting for a frame
  Click(Win_Main->Btn_Disconnect, "100");
  EXPECT_TRUE(Server->WaitUntil([](auto&) { return Server->OpenCount() == 0; }));
  // Gives a receive thread time to write a stray line before the log is read.
  Pump(100);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "TClient::Disconnect()\n";
  EXPECT_EQ(log.Text(), expected) << "no receive thread writes a line";
  EXPECT_EQ(ConnectedClients(), 0);
}

TEST(ErrorBox, TextsFollowTheApplicationsRules) {
  // A full stop is added unless the text already ends in one or is empty.
  EXPECT_EQ(ExceptionText("Not enough timers available"), "Not enough timers available.");
  EXPECT_EQ(ExceptionText("Disconnected."), "Disconnected.");
  EXPECT_EQ(ExceptionText(""), "");
  BoxWatcher boxes;
  // A thrown value that is no Exception still opens a box, with an empty text; the watcher closes
  // it so that RunGuarded can return.
  RunGuarded([] { throw 42; });
  RunGuarded([] { throw Exception("<b>not markup</b>"); });
  EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"", "<b>not markup</b>."}));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform plugin as it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listens before any client can connect, and as a local of main it outlives the window deleted
  // below.
  RecordingServer server;
  Server = &server;
  Win_Main = new TWin_Main();
  Win_Main->FormCreate(Win_Main);
  Win_Main->show();
  Pump(50);
  int rc = RUN_ALL_TESTS();
  {
    // Closes whatever the last test left connected while the window and the server both still
    // exist.
    LogCapture quiet;
    Win_Main->Edit_Number->setText("100");
    Win_Main->Btn_Disconnect->click();
  }
  delete Win_Main;
  return rc;
}
