/*
 * Shows the running traffic as charts, totals and a table of clients, saves it as a report and
 * draws an opened report beside it. A one-second timer drives the updates: a fresh reading goes
 * into `last_`, the recorder makes a sample of it, and the charts, totals and table are brought up
 * to date from the two. The totals and the percentile chart count from the recorder's start
 * reading, which is subtracted from `last_`. A saved report uses the same reading and samples. The
 * constructor has to build the widgets before the first update, which looks up the labels they
 * hold.
 */
#include "Form_Stats.h"

#include <QChartView>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLegendMarker>
#include <QMessageBox>
#include <QScrollArea>
#include <QScreen>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Figures.h"

namespace {

constexpr int kChartSeconds = 120;  // seconds the live charts show
constexpr int kPercentileDecades = 3;  // the percentile chart reaches p99.9

// A line of the totals: its name, its label, and whether a value above 0
// points at a fault of the server (shown in red); the figure of the totals
// it shows (null: one of the window's own).
struct TotalRow {
  // The key of the line's value label in `totals_`, also used by TotalText and TotalIsRed. It has
  // to be unique, or a later label takes the earlier one's place in the map.
  std::string name;
  std::string label;
  bool serverFault = false;
  uint64_t ClientTotals::*figure = nullptr;
};

// The figures of the totals the window shows, named and judged as the
// figures' table (Figures.h) has them.
constexpr uint64_t ClientTotals::*kShown[] = {
    &ClientTotals::framesSent,  &ClientTotals::framesReceived,     &ClientTotals::records,
    &ClientTotals::unstamped,   &ClientTotals::connectFailures,    &ClientTotals::shortHeader,
    &ClientTotals::inconsistentHeader, &ClientTotals::shortBody,   &ClientTotals::foreignRecord,
    &ClientTotals::connectionFailures, &ClientTotals::receiveFailures, &ClientTotals::unknownFailures,
    &ClientTotals::matched,     &ClientTotals::lost,               &ClientTotals::duplicated,
    &ClientTotals::reordered,   &ClientTotals::misrouted,          &ClientTotals::stale,
    &ClientTotals::corrupt,     &ClientTotals::unanswered,         &ClientTotals::skipped,
    &ClientTotals::inFlight,
};

// Built at the first call and then shared. The order here is the order on the window, and
// MakeTotals and UpdateTotals both walk it, so a line added here gets a label as well as a value.
const std::vector<TotalRow>& Rows() {
  static const std::vector<TotalRow> rows = [] {
    std::vector<TotalRow> all = {{"connected", "connected clients"}};
    for (auto figure : kShown) {
      // The result is dereferenced at once, so every member listed in `kShown` needs an entry in
      // the figures' table.
      const Figure& f = *FigureOf(figure);
      // Red follows the figure's gate; `unanswered` is marked by hand, whatever its gate is.
      all.push_back({f.label, f.label, f.gate != Gate::None || figure == &ClientTotals::unanswered, figure});
    }
    // These lines have no figure of the totals. UpdateTotals fills them in under these exact
    // names, and `at` throws if a name no longer matches.
    for (const char* own : {"p50", "p99", "max"}) all.push_back({own, std::string("latency ") + own});
    all.push_back({"p99_due", "p99 from due time"});
    all.push_back({"missed_ticks", "missed ticks"});
    return all;
  }();
  return rows;
}

// The order must match `values` in UpdateTable, which also picks format and colour by column
// number: 1 is yes/no, 4 and 6 to 11 turn red, and 12 onwards are milliseconds with three
// decimals.
const char* const kColumns[] = {"client", "connected", "sent", "received", "faults", "matched", "lost",
                                "duplicated", "reordered", "misrouted", "stale", "unanswered",
                                "p50 ms", "p99 ms", "max ms"};

// Latencies are kept in microseconds; 1234 becomes "1.234 ms".
QString Ms(uint64_t micros) { return QString::number(static_cast<double>(micros) / 1000.0, 'f', 3) + " ms"; }

QChart* NewChart(const QString& title) {
  auto* chart = new QChart();
  chart->setTitle(title);
  chart->legend()->setAlignment(Qt::AlignBottom);
  chart->setMargins(QMargins(4, 4, 4, 4));
  return chart;
}

QLineSeries* AddSeries(QChart* chart, const QString& name, QAbstractAxis* x, QAbstractAxis* y) {
  auto* series = new QLineSeries();
  series->setName(name);
  // The series has to be in the chart before an axis can be attached to it; NewValueAxis has
  // already added the axes.
  chart->addSeries(series);
  series->attachAxis(x);
  series->attachAxis(y);
  return series;
}

// A series drawn dashed, so that where it lies on another both are seen.
void Dashed(QLineSeries* series) {
  QPen pen = series->pen();
  pen.setStyle(Qt::DashLine);
  pen.setWidthF(2);
  series->setPen(pen);
}

// A range from 0 with ticks at round steps (1, 2 or 5 times a power of
// ten) covering `top` (at least `least`), labelled with as many decimals
// as the step needs.
void NiceRange(QValueAxis* axis, double top, double least = 1) {
  // `least` must be above 0: it gives an empty chart a usable range and keeps the logarithm below
  // away from 0.
  top = std::max(top, least);
  // About four steps should cover the range. For a top of 37, `rough` is 9.25 and `power` 1; 1, 2
  // and 5 are too small, so the step is 10 and the axis runs from 0 to 40.
  const double rough = top / 4;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  double step = power;
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= rough) {
      step = m * power;
      break;
    }
  }
  axis->setTickType(QValueAxis::TicksDynamic);
  axis->setTickAnchor(0);
  axis->setTickInterval(step);
  axis->setRange(0, step * std::ceil(top / step));
  // A step of 0.5 gives -log10(0.5) = 0.3, rounded up to one decimal; steps of 1 and more need
  // none.
  const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  // Takes the place of the label format the axis was given when it was made.
  axis->setLabelFormat(QString("%.%1f").arg(decimals));
}

// A run's percentile spectrum, from p0 to p99.9 (x: the percentile's nines), ms.
QList<QPointF> Spectrum(const HistogramCounts& latency) {
  QList<QPointF> points;
  // Without a measured latency there is no curve, rather than a flat line at some value.
  if (latency.Count() == 0) return points;
  // The small allowance keeps the last point, x = 3, although adding 0.05 sixty times may end
  // slightly above it.
  for (double x = 0; x <= kPercentileDecades + 1e-9; x += 0.05) {
    // Undoes the nines: x = 1 gives p90 and x = 2 gives p99, so the slow tail gets as much room as
    // the rest.
    const double p = 100.0 * (1.0 - std::pow(10.0, -x));
    points.append({x, static_cast<double>(latency.Percentile(p)) / 1000});
  }
  return points;
}

QValueAxis* NewValueAxis(QChart* chart, Qt::Alignment side, const QString& title) {
  auto* axis = new QValueAxis();
  axis->setTitleText(title);
  axis->setLabelFormat("%g");
  chart->addAxis(axis, side);
  return axis;
}

}  // namespace

TWin_Stats::TWin_Stats(const Traffic& traffic, QWidget* parent)
    : QWidget(parent),
      traffic_(traffic),
      recorder_(traffic.Read(false)),
      timer_(new QTimer(this)),
      table_(new QStandardItemModel(this)),
      save_(new QPushButton("Save report", this)),
      open_(new QPushButton("Open report...", this)),
      opened_(new QLabel(this)) {
  setWindowTitle("frameload statistics");
  setAttribute(Qt::WA_QuitOnClose, false);  // closing the main window still ends the program
  // Everything but the button scrolls when the screen is too small for it,
  // so that "Save report" is always in reach.
  auto* content = new QWidget();
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  // MakeCharts, MakeTotals and MakeTable also set the members that the updates write to, so they
  // must run before UpdateTotals at the end of the constructor.
  contentLayout->addWidget(MakeCharts(), 3);
  auto* middle = new QHBoxLayout();
  middle->addWidget(MakeTotals(), 0);
  middle->addWidget(MakeTable(), 1);
  contentLayout->addLayout(middle, 2);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  opened_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  buttons->addWidget(opened_, 1);
  buttons->addWidget(open_, 0);
  buttons->addWidget(save_, 0);
  layout->addLayout(buttons, 0);
  resize(kPreferredSize);

  connect(save_, &QPushButton::clicked, this, [this] { SaveClicked(); });
  connect(open_, &QPushButton::clicked, this, [this] { OpenClicked(); });
  // The timer runs from construction on, whether or not the window is shown, so the samples cover
  // the time before it is first seen. A tick may come late; UpdateCharts therefore divides by the
  // measured time, not by one second.
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
  timer_->start();
  // With no reading taken yet, the start reading stands in: the differences in UpdateTotals come
  // out as 0, and a report asked for before the first tick has a reading to work with.
  last_ = recorder_.Start();
  UpdateTotals();
}

TWin_Stats::~TWin_Stats() = default;

void TWin_Stats::PlaceBelow(const QRect& above, const QRect& screen) {
  // What the frame adds around the contents. It is 0 until the window manager has framed the
  // window, so call this once the window is shown if the frame is to be counted.
  const int frameWidth = frameGeometry().width() - width();
  const int frameHeight = frameGeometry().height() - height();
  constexpr int kLeastHeight = 360;  // below this it goes to the top of the screen instead
  // QRect's bottom() is the last row inside the rectangle, hence the 1 added here and below. With
  // a window ending at row 799 on a screen 1080 high, `top` is 800 and 280 rows remain, less than
  // 360, so the top of the screen is used.
  int top = above.bottom() + 1;
  if (screen.bottom() + 1 - top < kLeastHeight) top = screen.top();
  int w = std::min(kPreferredSize.width(), screen.width() - frameWidth);
  // The window stands at the right edge, so this leaves `kConsoleRoom` pixels free on the left,
  // but not on a screen where less than `kNarrowest` would remain.
  if (screen.width() - kConsoleRoom >= kNarrowest) w = std::min(w, screen.width() - kConsoleRoom - frameWidth);
  // resize() takes the size without the frame while move() places the frame, so the frame is
  // subtracted here and added back in the move.
  const int h = std::min(kPreferredSize.height(), screen.bottom() + 1 - top - frameHeight);
  resize(w, h);
  move(screen.right() + 1 - (w + frameWidth), top);
}

QWidget* TWin_Stats::MakeCharts() {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);

  QChart* rates = NewChart("frames per second");
  rateTime_ = NewValueAxis(rates, Qt::AlignBottom, "s");
  rateAxis_ = NewValueAxis(rates, Qt::AlignLeft, "frames/s");
  rateAxis_->setLabelFormat("%.0f");
  sent_ = AddSeries(rates, "sent", rateTime_, rateAxis_);
  received_ = AddSeries(rates, "received", rateTime_, rateAxis_);
  Dashed(received_);
  baseSent_ = AddSeries(rates, "report: sent", rateTime_, rateAxis_);

  QChart* latency = NewChart("echo latency of each second");
  latencyTime_ = NewValueAxis(latency, Qt::AlignBottom, "s");
  latencyAxis_ = NewValueAxis(latency, Qt::AlignLeft, "ms");
  latencyAxis_->setLabelFormat("%.1f");
  p50_ = AddSeries(latency, "p50", latencyTime_, latencyAxis_);
  p99_ = AddSeries(latency, "p99", latencyTime_, latencyAxis_);
  Dashed(p99_);
  max_ = AddSeries(latency, "max", latencyTime_, latencyAxis_);
  baseP99_ = AddSeries(latency, "report: p99", latencyTime_, latencyAxis_);

  QChart* spectrum = NewChart("latency by percentile, run so far");
  // x = log10(1/(1-p)), the percentile's nines: 1 is p90, 2 p99, 3 p99.9.
  percentileAxis_ = new QValueAxis();
  percentileAxis_->setTitleText("nines (2 = p99)");
  percentileAxis_->setTickType(QValueAxis::TicksDynamic);
  percentileAxis_->setTickAnchor(0);
  percentileAxis_->setTickInterval(1);
  percentileAxis_->setLabelFormat("%.0f");
  percentileAxis_->setRange(0, kPercentileDecades);
  spectrum->addAxis(percentileAxis_, Qt::AlignBottom);
  percentileLatency_ = NewValueAxis(spectrum, Qt::AlignLeft, "ms");
  percentileLatency_->setLabelFormat("%.1f");
  percentiles_ = AddSeries(spectrum, "latency", percentileAxis_, percentileLatency_);
  basePercentiles_ = AddSeries(spectrum, "report", percentileAxis_, percentileLatency_);
  // An opened report's series are grey, and named only once one is opened.
  for (QLineSeries* series : {baseSent_, baseP99_, basePercentiles_}) {
    QPen pen(QColor(0x90, 0x90, 0x90));
    pen.setWidthF(1.5);
    series->setPen(pen);
    // OpenReport makes these series and their legend entries visible again.
    series->setVisible(false);
    for (QLegendMarker* marker : series->chart()->legend()->markers(series)) marker->setVisible(false);
  }
  // Shown by OpenReport, when there is a second curve to tell from this one.
  spectrum->legend()->hide();

  for (QChart* chart : {rates, latency, spectrum}) {
    auto* view = new QChartView(chart, row);
    view->setRenderHint(QPainter::Antialiasing);
    // With a least size, a small window makes the scroll area scroll instead of squeezing the
    // charts flat.
    view->setMinimumSize(240, 200);
    layout->addWidget(view);
  }
  for (QValueAxis* axis : {rateTime_, latencyTime_}) axis->setRange(0, kChartSeconds);
  // With a top of 0, the least value of 4 gives steps of 1 from 0 to 4; the latency axes below
  // start as 0 to 1 in steps of 0.5.
  NiceRange(rateAxis_, 0, 4);  // before the first second too
  NiceRange(latencyAxis_, 0);
  NiceRange(percentileLatency_, 0);
  return row;
}

QWidget* TWin_Stats::MakeTotals() {
  auto* box = new QWidget(this);
  auto* grid = new QGridLayout(box);
  grid->setVerticalSpacing(2);
  grid->setHorizontalSpacing(8);
  // Two columns of figures, half as tall as one.
  const int rows = static_cast<int>((Rows().size() + 1) / 2);
  int at = 0;
  for (const TotalRow& t : Rows()) {
    // Fills the first pair of columns downwards, then the second. With 28 lines there are 14 rows:
    // entry 13 goes to row 13, column 0, and entry 14 to row 0, column 2, with its value in column
    // 3.
    const int row = at % rows, column = at / rows * 2;
    grid->addWidget(new QLabel(QString::fromStdString(t.label), box), row, column);
    auto* value = new QLabel("0", box);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setMinimumWidth(70);
    grid->addWidget(value, row, column + 1);
    totals_[t.name] = value;
    ++at;
  }
  // The empty row below the figures takes the spare height, so the lines stay close together.
  grid->setRowStretch(rows, 1);
  return box;
}

QWidget* TWin_Stats::MakeTable() {
  QStringList headers;
  for (const char* c : kColumns) headers << c;
  table_->setHorizontalHeaderLabels(headers);
  auto* view = new QTableView(this);
  view->setModel(table_);
  view->setSortingEnabled(true);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->verticalHeader()->hide();
  // Sized once: sizing to the contents at every update would cost the UI
  // thread (and so the ticks) more than the update itself.
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  // The table has no rows yet, so the widths come from the headers.
  view->resizeColumnsToContents();
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
  return view;
}

void TWin_Stats::Refresh() {
  // `last_` must be renewed first: the percentile curve, the totals, the table and a saved report
  // all take their figures from it.
  last_ = traffic_.Read(true);
  const SecondSample& second = recorder_.Sample(last_);
  UpdateCharts(second);
  UpdateTotals();
  UpdateTable();
}

void TWin_Stats::UpdateCharts(const SecondSample& s) {
  const double seconds = s.t > 0 ? s.t : 1;
  // The recorder has already added `s` to its samples, so the one before it is second from the
  // end. The first sample is measured from time 0.
  const double interval = recorder_.Samples().size() > 1
                              ? s.t - recorder_.Samples()[recorder_.Samples().size() - 2].t
                              : seconds;
  // Turns a count into a rate: 500 frames in a sample 1.25 s long are drawn as 400 frames/s. An
  // interval of 0 leaves the count as it is.
  const double per = interval > 0 ? 1.0 / interval : 1.0;
  sent_->append(s.t, static_cast<double>(s.sent) * per);
  received_->append(s.t, static_cast<double>(s.received) * per);
  p50_->append(s.t, static_cast<double>(s.p50) / 1000);
  p99_->append(s.t, static_cast<double>(s.p99) / 1000);
  max_->append(s.t, static_cast<double>(s.max) / 1000);
  // The time axis stands still at 0 to 120 s and then moves along: at 150 s it shows 30 to 150.
  // Points that leave on the left stay in the series.
  const double from = std::max(0.0, s.t - kChartSeconds);
  rateTime_->setRange(from, std::max<double>(kChartSeconds, s.t));
  latencyTime_->setRange(from, std::max<double>(kChartSeconds, s.t));

  // The whole curve is replaced, because a new second can shift every percentile of the run.
  percentiles_->replace(Spectrum(last_.latency.Since(recorder_.Start().latency)));
  FitAxes();
}

// Each value axis to the largest point it shows, an opened report's included.
void TWin_Stats::FitAxes() {
  auto top = [](std::initializer_list<QLineSeries*> list) {
    // Empty series give 0, for which NiceRange falls back on its least value.
    double t = 0;
    for (QLineSeries* series : list) {
      for (const QPointF& p : series->points()) t = std::max(t, p.y());
    }
    return t;
  };
  // The 5 % keeps a peak off the upper edge: a top of 100 becomes 105, and the axis ends at 150
  // instead of exactly at 100. A least value of 4 keeps the step at 1 or more, so the labels are
  // whole numbers.
  NiceRange(rateAxis_, top({sent_, received_, baseSent_}) * 1.05, 4);  // whole frames, even on an empty chart
  NiceRange(latencyAxis_, top({p50_, p99_, max_, baseP99_}) * 1.05);
  NiceRange(percentileLatency_, top({percentiles_, basePercentiles_}) * 1.05);
}

void TWin_Stats::UpdateTotals() {
  const ClientTotals t = last_.totals.Since(recorder_.Start().totals);
  const HistogramCounts latency = last_.latency.Since(recorder_.Start().latency);
  const HistogramCounts fromDue = last_.latencyFromDue.Since(recorder_.Start().latencyFromDue);
  const uint64_t missed = last_.missedTicks - recorder_.Start().missedTicks;
  for (const TotalRow& row : Rows()) {
    // The latency lines are passed over here and set after the loop, from the histograms.
    if (row.figure == nullptr && row.name != "connected" && row.name != "missed_ticks") continue;
    // The number of connected clients is the present one, not a difference from the start.
    const uint64_t n = row.figure != nullptr        ? t.*row.figure
                       : row.name == "connected" ? static_cast<uint64_t>(last_.connected)
                                                 : missed;
    QLabel* label = totals_.at(row.name);
    label->setText(QString::number(n));
    // An empty style sheet takes the red away again. TotalIsRed reads the colour back from this
    // text.
    label->setStyleSheet(row.serverFault && n > 0 ? "color: #c00000; font-weight: bold;" : "");
  }
  totals_.at("p50")->setText(Ms(latency.Percentile(50)));
  totals_.at("p99")->setText(Ms(latency.Percentile(99)));
  totals_.at("max")->setText(Ms(latency.Max()));
  // From a histogram of its own, `latencyFromDue`, not the one behind the three lines above.
  totals_.at("p99_due")->setText(Ms(fromDue.Percentile(99)));
}

void TWin_Stats::UpdateTable() {
  // Rows in client order; the view's sorting is kept as the user set it.
  table_->setSortRole(Qt::UserRole);
  // Rows already there keep their items, so later updates change cells instead of building them
  // anew.
  table_->setRowCount(static_cast<int>(last_.clients.size()));
  for (size_t row = 0; row < last_.clients.size(); ++row) {
    const ClientReading& c = last_.clients[row];
    const ClientTotals& t = c.totals;
    // The client's totals as read; unlike in UpdateTotals, the start reading is not subtracted.
    const double values[] = {static_cast<double>(c.index), c.connected ? 1.0 : 0.0,
                             static_cast<double>(t.framesSent), static_cast<double>(t.framesReceived),
                             static_cast<double>(t.Faults()), static_cast<double>(t.matched),
                             static_cast<double>(t.lost), static_cast<double>(t.duplicated),
                             static_cast<double>(t.reordered), static_cast<double>(t.misrouted),
                             static_cast<double>(t.stale), static_cast<double>(t.unanswered),
                             static_cast<double>(c.p50) / 1000, static_cast<double>(c.p99) / 1000,
                             static_cast<double>(c.max) / 1000};
    for (int column = 0; column < static_cast<int>(std::size(values)); ++column) {
      QStandardItem* item = table_->item(static_cast<int>(row), column);
      if (item == nullptr) {
        // A cell gets its item at the first update that reaches it; the model owns it from then
        // on.
        item = new QStandardItem();
        table_->setItem(static_cast<int>(row), column, item);
      }
      const double v = values[column];
      // An unchanged cell is left alone, which spares the view a repaint. The validity test
      // matters for new items: their missing value would read as 0, and a cell whose value is 0
      // would stay blank.
      if (item->data(Qt::UserRole).isValid() && item->data(Qt::UserRole).toDouble() == v) continue;
      // The number itself goes in the role the model sorts by, so 10 comes after 9; as text it
      // would come before.
      item->setData(v, Qt::UserRole);
      item->setText(column == 1 ? (v > 0 ? "yes" : "no")
                    : column >= 12 ? QString::number(v, 'f', 3)
                                   : QString::number(static_cast<qulonglong>(v)));
      // Column 5, `matched`, lies between the fault columns but counts good answers, so it is left
      // out.
      const bool fault = (column == 4 || (column >= 6 && column <= 11)) && v > 0;
      item->setForeground(fault ? QBrush(QColor(0xc0, 0, 0)) : QBrush());
    }
  }
}

Report TWin_Stats::CurrentReport() const {
  // Made from the last refresh, not from a new reading, so the report agrees with the figures on
  // the window.
  return MakeReport(traffic_.Settings(), traffic_.Size(), recorder_.Start(), last_, recorder_.Samples(), "frameload");
}

bool TWin_Stats::SaveReport(const std::string& path, std::string* error) const {
  return WriteReport(CurrentReport(), path, error);
}

void TWin_Stats::SaveClicked() {
  const QString path = QFileDialog::getSaveFileName(this, "Save report", "frameload-report.json",
                                                    "JSON report (*.json)");
  // The path is empty when the dialog is cancelled. The report is put together after the choice,
  // so it includes seconds that passed while the dialog was open.
  if (path.isEmpty()) return;
  std::string error;
  if (!SaveReport(path.toStdString(), &error)) {
    QMessageBox::critical(this, "Save report", QString::fromStdString(error));
  }
}

namespace {

// A scenario's report: a line for each step, and what the server sent
// unasked; nothing for a report of the test records.
QString StepLines(const Report& r) {
  // Every line begins with a newline, because OpenReport appends the result to its own one-line
  // summary.
  QString lines;
  for (const StepFigures& s : r.steps) {
    const ClientTotals& t = s.totals;
    // This step stands for what came unasked, so it has no answers to count; it gets its line if
    // something was pushed, unexpected or unparsable, and none otherwise.
    if (s.name == kUnaskedStep) {
      QString pushes;
      for (const auto& [type, n] : s.pushes) pushes += QString(pushes.isEmpty() ? "" : ", ") + QString::fromStdString(type) + " " + QString::number(n);
      if (!pushes.isEmpty() || t.unexpected > 0 || t.unparsable > 0) {
        lines += QString("\n  sent unasked: %1; unexpected %2, unparsable %3")
                     .arg(pushes.isEmpty() ? "nothing" : pushes)
                     .arg(t.unexpected)
                     .arg(t.unparsable);
      }
      continue;
    }
    lines += QString("\n  step %1: sent %2, answered %3, time-outs %4, check failures %5, p99 %6")
                 .arg(QString::fromStdString(s.name))
                 .arg(t.framesSent)
                 .arg(t.matched)
                 .arg(t.timeouts)
                 .arg(t.checkFailures)
                 .arg(Ms(s.latency.Percentile(99)));
  }
  return lines;
}

}  // namespace

bool TWin_Stats::OpenReport(const std::string& path, std::string* error) {
  const std::optional<Report> report = ReadReport(path, error);
  // Nothing has been touched yet, so a report opened earlier stays on the charts when this one
  // can't be read.
  if (!report) return false;
  QList<QPointF> sent, p99;
  double previous = 0;
  for (const SecondSample& s : report->perSecond) {
    // The same rate as in UpdateCharts: with samples at 1.0 s and 2.5 s, 300 frames in the second
    // are drawn as 200 frames/s. The first sample is measured from 0, and a length that isn't
    // above 0 counts as 1 s.
    const double length = s.t - previous > 0 ? s.t - previous : 1;
    previous = s.t;
    sent.append({s.t, static_cast<double>(s.sent) / length});
    p99.append({s.t, static_cast<double>(s.p99) / 1000});
  }
  // Replaced, not appended, so a second report takes the place of the first. Its points keep their
  // own times, so second 10 of the report lies above second 10 of this run.
  baseSent_->replace(sent);
  baseP99_->replace(p99);
  basePercentiles_->replace(Spectrum(report->latency));
  for (QLineSeries* series : {baseSent_, baseP99_, basePercentiles_}) {
    series->setVisible(true);
    for (QLegendMarker* marker : series->chart()->legend()->markers(series)) marker->setVisible(true);
  }
  percentiles_->chart()->legend()->show();
  // The part after the last slash, the bare file name.
  const QString name = QString::fromStdString(path).section('/', -1);
  opened_->setText(QString("beside: %1 (%2, %3 clients, %4 ms, %5 s, p99 %6)")
                       .arg(name, QString::fromStdString(report->target))
                       .arg(report->clients)
                       .arg(report->intervalMs)
                       .arg(report->durationS, 0, 'f', 1)
                       .arg(Ms(report->latency.Percentile(99))) +
                   StepLines(*report));
  // Fits the grey lines in at once instead of at the next tick.
  FitAxes();
  return true;
}

void TWin_Stats::OpenClicked() {
  const QString path = QFileDialog::getOpenFileName(this, "Open report", QString(), "JSON report (*.json)");
  if (path.isEmpty()) return;
  std::string error;
  if (!OpenReport(path.toStdString(), &error)) {
    QMessageBox::critical(this, "Open report", QString::fromStdString(error));
  }
}

QList<QPointF> TWin_Stats::SeriesPoints(const QString& name) const {
  // Looks series up by the names given in MakeCharts, so those must stay distinct. An unknown name
  // gives an empty list, just as a series without points does.
  for (QLineSeries* series : {sent_, received_, p50_, p99_, max_, percentiles_, baseSent_, baseP99_, basePercentiles_}) {
    if (series->name() == name) return series->points();
  }
  return {};
}

// The name must be one from Rows(); for another, `at` throws std::out_of_range.
QString TWin_Stats::TotalText(const std::string& name) const { return totals_.at(name)->text(); }

bool TWin_Stats::TotalIsRed(const std::string& name) const {
  // Must name the same colour as the style sheet set in UpdateTotals.
  return totals_.at(name)->styleSheet().contains("c00000");
}
