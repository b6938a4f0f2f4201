// frameload-cli: unattended load tests (`run`) and the merge of reports
// from several machines (`merge`). No window, no console window, no
// display. Exit codes: see CliOptions.h and --help.
#include <QCoreApplication>

#include <unistd.h>

#include <cstdio>

#include "CliOptions.h"
#include "LoadRun.h"
#include "LogStream.h"
#include "Report.h"
#include "Summary.h"
#include "Thresholds.h"

namespace {

// The log the clients print (code page 949 on standard output) as asked:
// nowhere, or to standard output as UTF-8 or as its exact bytes; with
// --log faults the "TClient::Disconnect()" lines of the run's own end are
// left out (they report no fault).
void SetUpLog(const RunOptions& options) {
  if (options.log == LogLevel::None) {
    if (FILE* null = std::fopen("/dev/null", "w")) stdout = null;
    return;
  }
  // Never destroyed: a client thread may print while the process ends.
  static LogStream* stream =
      new LogStream(options.cp949 ? LogStream::Encoding::Cp949 : LogStream::Encoding::Utf8);
  stream->Attach(STDOUT_FILENO);
  if (options.log == LogLevel::Faults) stream->DropLines("TClient::Disconnect()\n");
  if (FILE* out = stream->Open(true)) stdout = out;
}

int Merge(const MergeOptions& options) {
  std::vector<Report> reports;
  for (const std::string& path : options.inputs) {
    std::string error;
    auto report = ReadReport(path, &error);
    if (!report) {
      std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
      return kUsageError;
    }
    reports.push_back(std::move(*report));
  }
  Report merged = Merge(reports);
  Evaluate(options.thresholds, &merged);
  PrintSummary(stderr, merged);
  if (!options.reportPath.empty()) {
    std::string error;
    if (!WriteReport(merged, options.reportPath, &error)) {
      std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
      return kUsageError;
    }
  }
  for (const ThresholdResult& t : merged.thresholds) {
    if (!t.pass) std::fprintf(stderr, "frameload-cli: threshold failed: %s (measured %s)\n", t.expr.c_str(),
                              ThresholdValueText(t).c_str());
  }
  return merged.pass ? kPassed : kThresholdFailed;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  RunOptions run;
  MergeOptions merge;
  std::string text;
  switch (ParseCli(arguments, &run, &merge, &text)) {
    case CliCommand::Help:
      std::fputs(text.c_str(), stdout);
      return kPassed;
    case CliCommand::Usage:
      std::fputs(text.c_str(), stderr);
      return kUsageError;
    case CliCommand::Merge: {
      QCoreApplication app(argc, argv);
      return Merge(merge);
    }
    case CliCommand::Run:
      break;
  }
  QCoreApplication app(argc, argv);
  SetUpLog(run);
  int code;
  {
    LoadRun test(run);
    code = test.Exec();
  }
  std::fflush(stdout);
  return code;
}
