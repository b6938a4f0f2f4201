// The statistics window on Qt's offscreen platform, reading real clients
// in traffic against the reference server with a scripted echo fault.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>

#include <memory>
#include <thread>
#include <vector>

#include "Form_Stats.h"
#include "LogCapture.h"
#include "ReferenceServer.h"
#include "Report.h"
#include "Traffic.h"
#include "Wait.h"
#include "Scratch.h"

namespace {

// The totals expected in the first test follow from these two: 10 clients times 25 ticks make 250
// records. The literals 23 and 2 there hold for 25 ticks only, so they must change along with
// kTicks.
constexpr int kClients = 10;
constexpr int kTicks = 25;

// Owns ten clients and keeps a table of raw pointers to them, which each test's Traffic is built
// on. The fixture is destroyed after the test body's locals, so the clients outlive the Traffic
// and the window that work with them.
class StatsWindowTest : public ::testing::Test {
 protected:
  StatsWindowTest() {
    for (int i = 0; i < kClients; ++i) owned_.push_back(std::make_unique<TClient>(static_cast<uint32_t>(i)));
    for (auto& c : owned_) table_.push_back(c.get());
  }
  // The 10 ms interval agrees with the sleep between ticks in the tests below. A test that needs
  // no connection may pass a port where nothing listens.
  std::unique_ptr<Traffic> MakeTraffic(uint16_t port) {
    TrafficSettings s;
    s.port = port;
    s.interval = std::chrono::milliseconds(10);
    s.tickLines = false;
    return std::make_unique<Traffic>(table_, s);
  }
  std::vector<std::unique_ptr<TClient>> owned_;
  std::vector<TClient*> table_;
};

// Each client sends 25 records to a server that drops every 10th echo and
// holds every echo back 20 ms: records 10 and 20 of each are lost (later
// ones came back), 23 match.
TEST_F(StatsWindowTest, ShowsTheAccountingAndSavesItAsAReport) {
  ReferenceServer server({"--fault", "drop-every=10", "--delay", "20"});
  LogCapture log;
  auto traffic = MakeTraffic(server.Port());
  TWin_Stats stats(*traffic);
  traffic->Connect(kClients);
  traffic->StartTicks();
  for (int t = 0; t < kTicks; ++t) {
    traffic->Tick(kClients);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WaitFor([&] { return traffic->Read(false).totals.matched == kClients * 23; }));
  stats.Refresh();

  EXPECT_EQ(stats.TotalText("connected"), "10");
  EXPECT_EQ(stats.TotalText("sent"), QString::number(kClients * kTicks));
  EXPECT_EQ(stats.TotalText("matched"), QString::number(kClients * 23));
  EXPECT_EQ(stats.TotalText("lost"), QString::number(kClients * 2));
  EXPECT_TRUE(stats.TotalIsRed("lost")) << "a loss is the server's fault";
  EXPECT_FALSE(stats.TotalIsRed("matched"));
  EXPECT_FALSE(stats.TotalIsRed("misrouted")) << "0 stays plain";
  EXPECT_GE(stats.TotalText("p50").split(' ')[0].toDouble(), 20.0) << "every echo was held 20 ms";

  const QStandardItemModel& table = stats.ClientTable();
  ASSERT_EQ(table.rowCount(), kClients);
  for (int row = 0; row < kClients; ++row) {
    EXPECT_EQ(table.item(row, 6)->text(), "2") << "lost, client " << row;
    EXPECT_EQ(table.item(row, 6)->foreground().color(), QColor(0xc0, 0, 0));
  }

  const std::string path = Scratch("stats-window-report.json");
  std::string error;
  ASSERT_TRUE(stats.SaveReport(path, &error)) << error;
  auto report = ReadReport(path, &error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(report->totals.lost, uint64_t{kClients * 2});
  EXPECT_EQ(report->totals.matched, uint64_t{kClients * 23});
  EXPECT_EQ(report->latency.Count(), uint64_t{kClients * 23});
  EXPECT_EQ(report->perClient.size(), size_t{kClients});
  EXPECT_FALSE(report->perSecond.empty());
  traffic->Disconnect(kClients);
}

// "Open report..." draws a saved report beside the live run: its rate and
// p99 of each second and its percentiles, with the axes fitted to them; a
// file that is no report is refused and leaves what was drawn.
TEST_F(StatsWindowTest, DrawsAnOpenedReportBesideTheLiveRun) {
  auto traffic = MakeTraffic(1);  // never connected: the live run stays empty
  TWin_Stats stats(*traffic);
  Report r;
  r.target = "10.1.2.3:6400";
  r.clients = 5;
  r.durationS = 3;
  for (int s = 1; s <= 3; ++s) {
    SecondSample sample;
    sample.t = s;
    sample.sent = 100 * static_cast<uint64_t>(s);
    sample.p99 = 1000 * static_cast<uint64_t>(s);
    r.perSecond.push_back(sample);
  }
  for (uint64_t us = 100; us <= 40'000; us += 100) r.latency.Record(us);
  const std::string path = Scratch("stats-window-baseline.json");
  std::string error;
  ASSERT_TRUE(WriteReport(r, path, &error)) << error;

  ASSERT_TRUE(stats.OpenReport(path, &error)) << error;
  EXPECT_EQ(stats.SeriesPoints("report: sent"), (QList<QPointF>{{1, 100}, {2, 200}, {3, 300}}));
  EXPECT_EQ(stats.SeriesPoints("report: p99"), (QList<QPointF>{{1, 1}, {2, 2}, {3, 3}}));
  const QList<QPointF> spectrum = stats.SeriesPoints("report");
  ASSERT_FALSE(spectrum.isEmpty());
  EXPECT_NEAR(spectrum.front().y(), 0.1, 0.01) << "p0 is the smallest";
  EXPECT_NEAR(spectrum.back().y(), r.latency.Percentile(99.9) / 1000.0, 1e-9) << "the right end is p99.9";
  EXPECT_TRUE(stats.SeriesPoints("latency").isEmpty()) << "the live run has no echo";
  EXPECT_TRUE(stats.OpenedReportText().contains("stats-window-baseline.json"));
  EXPECT_TRUE(stats.OpenedReportText().contains("5 clients"));
  EXPECT_FALSE(stats.OpenedReportText().contains("step")) << "the test records have no steps";

  // A scenario's report says its steps.
  StepFigures login;
  login.name = "login";
  login.totals.framesSent = 5;
  login.totals.matched = 4;
  login.totals.timeouts = 1;
  login.latency.Record(2500);
  StepFigures unasked;
  unasked.name = kUnaskedStep;
  unasked.pushes = {{"news", 12}};
  r.steps = {login, unasked};
  const std::string scenario = Scratch("stats-window-scenario.json");
  ASSERT_TRUE(WriteReport(r, scenario, &error)) << error;
  ASSERT_TRUE(stats.OpenReport(scenario, &error)) << error;
  EXPECT_TRUE(stats.OpenedReportText().contains("step login: sent 5, answered 4, time-outs 1, check failures 0, p99 2."))
      << stats.OpenedReportText().toStdString();
  EXPECT_TRUE(stats.OpenedReportText().contains("sent unasked: news 12")) << stats.OpenedReportText().toStdString();
  ASSERT_TRUE(stats.OpenReport(path, &error)) << error;
  bool fitted = false;
  for (QChartView* view : stats.findChildren<QChartView*>()) {
    if (view->chart()->title() != "echo latency of each second") continue;
    for (QAbstractAxis* axis : view->chart()->axes(Qt::Vertical)) fitted = static_cast<QValueAxis*>(axis)->max() >= 3;
  }
  EXPECT_TRUE(fitted) << "the latency axis reaches the report's p99";

  EXPECT_FALSE(stats.OpenReport(Scratch("no-such-report.json"), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(stats.SeriesPoints("report: p99").size(), 3) << "a refused file leaves what was drawn";
}

// On screens from small to large the window stays inside the screen, its
// "Save report" button with it, and leaves the console its room at the
// left where the screen is wide enough.
TEST_F(StatsWindowTest, FitsTheScreenWithEveryButtonInReach) {
  auto traffic = MakeTraffic(1);
  // Each rectangle is x, y, width and height. The last one starts 24 pixels down and still ends at
  // 800, which catches placement that takes the top of the screen to be 0.
  const struct {
    QRect screen;
    bool consoleRoom;
  } screens[] = {{{0, 0, 1280, 800}, true}, {{0, 0, 1024, 600}, false}, {{0, 0, 1920, 1080}, true},
                 {{0, 24, 1280, 776}, true}};
  for (const auto& c : screens) {
    SCOPED_TRACE(std::to_string(c.screen.width()) + "x" + std::to_string(c.screen.height()));
    // A new window for each screen, so that no size or position carries over from the one before.
    TWin_Stats stats(*traffic);
    stats.show();
    // Puts a main window of 317 by 150 in the top right corner. QRect::right() is the last pixel
    // inside, hence the 1 added: on a screen 1280 wide, 1279 + 1 - 317 gives a left edge of 963.
    const QRect mainWindow(c.screen.right() + 1 - 317, c.screen.top(), 317, 150);
    stats.PlaceBelow(mainWindow, c.screen);
    // Delivers the pending show, move and layout events; before that the geometry read below could
    // be out of date.
    QApplication::processEvents();
    EXPECT_TRUE(c.screen.contains(stats.frameGeometry())) << stats.frameGeometry().width() << "x"
                                                          << stats.frameGeometry().height();
    QPushButton* save = nullptr;
    for (QPushButton* b : stats.findChildren<QPushButton*>()) {
      if (b->text() == "Save report") save = b;
    }
    ASSERT_NE(save, nullptr);
    // The button's own coordinates are relative to its parent, so its corner is mapped to the
    // screen before the two are compared.
    const QRect button(save->mapToGlobal(QPoint(0, 0)), save->size());
    EXPECT_TRUE(c.screen.contains(button)) << button.x() << "," << button.y();
    EXPECT_TRUE(save->isVisible());
    if (c.consoleRoom) {
      EXPECT_GE(stats.frameGeometry().left() - c.screen.left(), TWin_Stats::kConsoleRoom);
    }
  }
}

// Every vertical axis, on an empty window and after traffic, labels round
// steps: no two ticks read the same ("1 1 1 0 0" for 0..1 in whole numbers).
TEST_F(StatsWindowTest, AxisLabelsNeverRepeat) {
  ReferenceServer server;
  auto traffic = MakeTraffic(server.Port());
  TWin_Stats stats(*traffic);
  // An ASSERT that fails in here leaves only this lambda, not the test, so the later steps still
  // run. The trace text says which of the two calls failed.
  auto check = [&stats](const char* when) {
    SCOPED_TRACE(when);
    int axes = 0;
    for (QChartView* view : stats.findChildren<QChartView*>()) {
      for (QAbstractAxis* a : view->chart()->axes(Qt::Vertical)) {
        auto* axis = qobject_cast<QValueAxis*>(a);
        ASSERT_NE(axis, nullptr);
        ++axes;
        // Qt uses tickInterval only for dynamic ticks. With fixed ticks the loop below would step
        // through values that the axis does not draw.
        ASSERT_EQ(axis->tickType(), QValueAxis::TicksDynamic) << view->chart()->title().toStdString();
        QStringList labels;
        // The small slack keeps the top tick when repeated addition overshoots: three steps of 0.1
        // add up to slightly more than 0.3.
        for (double v = axis->min(); v <= axis->max() + 1e-9; v += axis->tickInterval()) {
          labels << QString::asprintf(axis->labelFormat().toUtf8().constData(), v);
        }
        EXPECT_GE(labels.size(), 2);
        // removeDuplicates returns how many labels it removed, so 0 means that all of them differ.
        // The list in the failure message is the one left after the removal.
        EXPECT_EQ(labels.removeDuplicates(), 0) << view->chart()->title().toStdString() << ": "
                                                << labels.join(' ').toStdString();
      }
    }
    // Without this count the check would pass when no chart or axis was found at all.
    EXPECT_EQ(axes, 3);
  };
  check("empty");
  traffic->Connect(3);
  traffic->StartTicks();
  for (int t = 0; t < 10; ++t) {
    traffic->Tick(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 3 clients times 10 ticks make 30 records, and this server is started without a fault, so each
  // must come back.
  ASSERT_TRUE(WaitFor([&] { return traffic->Read(false).totals.matched == 30; }));
  stats.Refresh();
  check("after traffic");
  traffic->Disconnect(3);
}

}  // namespace

// The tests need their own main because widgets require a QApplication, which has to exist before
// the first window is built and outlive the last.
int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so the variable must be set
  // before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
