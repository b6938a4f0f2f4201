// TWin_Stats: the statistics window (frameload --stats). Once a second it
// reads the traffic the main window drives and shows:
//   - live charts: frames sent and received per second; echo latency p50,
//     p99 and max of each second;
//   - the latency of the run so far by percentile, on a log scale, as
//     HdrHistogram plots it (x: 1/(1-p), so 10 is p90, 100 p99, 1000 p99.9);
//   - totals: connected clients, faults by kind, the echo accounting, with
//     every figure that points at a server fault in red once it is not 0;
//   - a sortable table of the clients, to find the one bad session;
//   - "Save report": the run so far as the JSON report (report/Report.h);
//   - "Open report...": a saved report drawn in the same charts beside the
//     live run (its rates, its p99 of each second, its percentiles), as a
//     baseline to hold the run against.
//
// Threads: UI thread only. It only reads the traffic (the clients' figures
// are readable from any thread); it changes nothing of the main window.
// Ownership: the traffic must outlive the window.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>
#include <QWidget>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <map>
#include <memory>
#include <string>

#include "Recorder.h"
#include "Report.h"
#include "Traffic.h"

class TWin_Stats : public QWidget {
 public:
  // The size it asks for where the screen has room; on a smaller screen it
  // is fitted to the screen by its owner (see PlaceOn) and scrolls.
  static constexpr QSize kPreferredSize{1100, 760};
  // Room left at the screen's left for the console window, where the screen
  // is wide enough to give it and still show the charts.
  static constexpr int kConsoleRoom = 520;
  static constexpr int kNarrowest = 720;

  explicit TWin_Stats(const Traffic& traffic, QWidget* parent = nullptr);
  ~TWin_Stats() override;

  // Sizes and places the window (shown already, so that its frame is known)
  // at the right edge of `screen` (an available area), below `above` where
  // there is room for it, never past the screen's edges.
  void PlaceBelow(const QRect& above, const QRect& screen);

  // Reads the traffic and brings every part of the window up to date (the
  // once-a-second timer calls it).
  void Refresh();
  // The run so far as a report (the reading of the last Refresh).
  Report CurrentReport() const;
  // Writes CurrentReport() to `path`; false and a reason on failure.
  bool SaveReport(const std::string& path, std::string* error) const;
  // Reads a saved report and draws it beside the live run (in place of one
  // opened before); false and a reason when it cannot be read.
  bool OpenReport(const std::string& path, std::string* error);
  // The points a chart's series holds now, by its name ("p99", "report: p99").
  QList<QPointF> SeriesPoints(const QString& name) const;
  QString OpenedReportText() const { return opened_->text(); }

  // What the window shows, for tests: a total's text by its name ("lost",
  // "p99", ...), and whether it shows as a fault.
  QString TotalText(const std::string& name) const;
  bool TotalIsRed(const std::string& name) const;
  const QStandardItemModel& ClientTable() const { return *table_; }

 private:
  QWidget* MakeCharts();
  QWidget* MakeTotals();
  QWidget* MakeTable();
  void UpdateCharts(const SecondSample& second);
  void UpdateTotals();
  void UpdateTable();
  void SaveClicked();
  void OpenClicked();
  void FitAxes();

  const Traffic& traffic_;
  Recorder recorder_;
  TrafficReading last_;

  QTimer* const timer_;
  QLineSeries *sent_, *received_, *p50_, *p99_, *max_, *percentiles_;
  QLineSeries *baseSent_, *baseP99_, *basePercentiles_;  // an opened report's
  QValueAxis *rateTime_, *rateAxis_, *latencyTime_, *latencyAxis_, *percentileLatency_;
  QValueAxis* percentileAxis_;
  std::map<std::string, QLabel*> totals_;
  QStandardItemModel* const table_;
  QPushButton* const save_;
  QPushButton* const open_;
  QLabel* const opened_;  // which report is drawn beside, if any
};
