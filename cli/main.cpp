// frameload-cli: unattended load tests (`run`), the merge of reports from
// several machines (`merge`), a report drawn as a page (`html`), two
// reports compared (`compare`) and the capacity search (`search`). No window, no console window, no
// display. Exit codes: see CliOptions.h and --help.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "CliOptions.h"
#include "Compare.h"
#include "HtmlReport.h"
#include "LoadRun.h"
#include "Report.h"
#include "ScenarioCommand.h"
#include "Search.h"
#include "Summary.h"
#include "Thresholds.h"

namespace {

// Reads every report, refuses a run counted twice or runs of different
// tests, says where scenario runs shared client numbers, adds them up and judges
// the whole: it passes only if every run connected (else 3), none was
// interrupted (else 4) and every generator kept up (else 6), and then by
// the thresholds (none given: no server faults).
int Merge(const MergeOptions& options) {
  std::string error;
  if (!options.reportPath.empty() && !CanWriteReport(options.reportPath, &error)) {
    std::fprintf(stderr, "frameload-cli: --report: %s\n", error.c_str());
    return kUsageError;
  }
  std::vector<Report> reports;
  for (const std::string& path : options.inputs) {
    auto report = ReadReport(path, &error);
    if (!report) {
      std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
      return kUsageError;
    }
    reports.push_back(std::move(*report));
  }
  if (!CheckMerge(reports, options.inputs, &error)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kUsageError;
  }
  for (const std::string& overlap : ClientOverlaps(reports, options.inputs)) {
    std::fprintf(stderr, "frameload-cli: %s\n", overlap.c_str());
  }
  Report merged = Merge(reports);
  for (const std::string& difference : SettingDifferences(merged)) {
    std::fprintf(stderr, "frameload-cli: the runs differ in %s; each run's settings are in the report's runs\n",
                 difference.c_str());
  }
  Evaluate(options.thresholds, &merged);
  bool allConnected = true;
  for (size_t k = 0; k < reports.size(); ++k) {
    for (const RunInfo& run : reports[k].runs) {
      if (!run.connected) {
        std::fprintf(stderr, "frameload-cli: %s: no client could connect to %s\n", options.inputs[k].c_str(),
                     run.target.c_str());
        allConnected = false;
      }
    }
  }
  int code = !allConnected ? kNoConnection : merged.pass ? kPassed : kThresholdFailed;
  if (merged.interrupted) code = std::max<int>(code, kInterrupted);
  if (!merged.generatorValid) code = std::max<int>(code, kGeneratorLimit);
  merged.pass = merged.pass && allConnected && !merged.interrupted && merged.generatorValid;
  PrintSummary(stderr, merged);
  for (const ThresholdResult& t : merged.thresholds) {
    if (!t.pass) std::fprintf(stderr, "frameload-cli: %s\n", ThresholdFailureText(t).c_str());
  }
  if (merged.interrupted) std::fputs("frameload-cli: a run of the merge was interrupted\n", stderr);
  if (!options.reportPath.empty() && !WriteReport(merged, options.reportPath, &error)) {
    std::fprintf(stderr, "frameload-cli: the report was not written: %s\n", error.c_str());
    code = std::max<int>(code, kReportFailed);
  }
  return code;
}

int Html(const HtmlOptions& options) {
  std::string error;
  auto report = ReadReport(options.input, &error);
  std::optional<Report> baseline;
  if (report && !options.baseline.empty()) baseline = ReadReport(options.baseline, &error);
  if (!report || (!options.baseline.empty() && !baseline)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kUsageError;
  }
  HtmlInput input{&*report, options.input, baseline ? &*baseline : nullptr, options.baseline, nullptr};
  if (!WriteHtml(input, options.output, &error)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kReportFailed;
  }
  return kPassed;
}

// Reads both reports (another schema version, or a file that is not a
// report, is a usage error that says which), prints the table on standard
// output and each failed tolerance on standard error.
int Compare(const CompareOptions& options) {
  std::string error;
  std::optional<Report> reports[2];
  const std::string* names[2] = {&options.base, &options.now};
  for (int k = 0; k < 2; ++k) {
    reports[k] = ReadReport(*names[k], &error);
    if (!reports[k]) {
      std::fprintf(stderr, "frameload-cli: cannot compare: %s\n", error.c_str());
      return kUsageError;
    }
  }
  const Comparison c = ::Compare(*reports[0], *reports[1], TolerancesWith(options.tolerances));
  const bool jsonToStdout = options.reportPath == "-";
  std::fputs(CompareText(c, options.base, options.now, Screen::Of(jsonToStdout ? stderr : stdout)).c_str(),
             jsonToStdout ? stderr : stdout);
  std::fflush(stdout);
  for (const std::string& line : ToleranceFailures(c)) std::fprintf(stderr, "frameload-cli: %s\n", line.c_str());
  int code = c.pass ? kPassed : kThresholdFailed;
  if (!options.reportPath.empty()) {
    const QByteArray json = QJsonDocument(ToJson(c, options.base, options.now)).toJson();
    FILE* out = jsonToStdout ? stdout : std::fopen(options.reportPath.c_str(), "w");
    const bool written = out != nullptr && std::fwrite(json.data(), 1, static_cast<size_t>(json.size()), out) ==
                                               static_cast<size_t>(json.size());
    if (out != nullptr && (jsonToStdout ? std::fflush(out) : std::fclose(out)) != 0) error = "a write failed";
    if (!written || !error.empty()) {
      std::fprintf(stderr, "frameload-cli: the comparison was not written to %s\n", options.reportPath.c_str());
      code = kReportFailed;
    }
  }
  if (!options.htmlPath.empty()) {
    HtmlInput input{&*reports[1], options.now, &*reports[0], options.base, &c};
    if (!WriteHtml(input, options.htmlPath, &error)) {
      std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
      code = kReportFailed;
    }
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of the log that goes away (| head) must not end the run: a
  // write to a closed pipe fails instead, and the run goes on without it.
  signal(SIGPIPE, SIG_IGN);
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  CliRequest request;
  const RunOptions& run = request.run;
  std::string text;
  switch (ParseCli(arguments, &request, &text)) {
    case CliCommand::Help:
      std::fputs(text.c_str(), stdout);
      return kPassed;
    case CliCommand::Usage:
      std::fputs(text.c_str(), stderr);
      return kUsageError;
    case CliCommand::Merge: {
      QCoreApplication app(argc, argv);
      return Merge(request.merge);
    }
    case CliCommand::Html: {
      QCoreApplication app(argc, argv);
      return Html(request.html);
    }
    case CliCommand::Compare: {
      QCoreApplication app(argc, argv);
      return Compare(request.compare);
    }
    case CliCommand::Scenario:
      return RunScenarioCommand(request.scenario);
    case CliCommand::Search: {
      QCoreApplication app(argc, argv);
      // The clients' log goes nowhere: a search's figures are its output.
      if (FILE* null = std::fopen("/dev/null", "w")) stdout = null;
      return RunSearch(request.search);
    }
    case CliCommand::Run:
      break;
  }
  QCoreApplication app(argc, argv);
  // A /metrics port that cannot be bound is said once, in our own words.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver.critical=false"));
  int code;
  {
    LoadRun test(run);
    code = test.Exec();
  }
  std::fflush(stdout);
  return code;
}
