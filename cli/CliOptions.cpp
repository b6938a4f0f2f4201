#include "CliOptions.h"

#include <QCommandLineParser>

#include <cmath>
#include <ctime>

#include "Settings.h"

namespace {

constexpr char kHelp[] =
    "usage: frameload-cli run [options]\n"
    "       frameload-cli merge REPORT.json... [--report OUT] [--threshold EXPR]...\n"
    "       frameload-cli --help | --version\n"
    "\n"
    "A load test of a server of length-prefixed test records, with no window:\n"
    "clients connect, each sends one stamped test record every interval, every\n"
    "frame the server sends back is checked, every echo accounted for and timed.\n"
    "\n"
    "run:\n"
    "  --target HOST:PORT      the server (default 127.0.0.1:6400)\n"
    "  --clients N             clients (default 30)\n"
    "  --interval MS           one record per client every MS milliseconds (default 70)\n"
    "  --size MIN-MAX          body bytes of each record, drawn uniformly\n"
    "                          (default 1000-1999; at least 40, the stamp)\n"
    "  --connect-rate N        connects per second (default: one after another)\n"
    "  --duration S            seconds of figures (default 60)\n"
    "  --warmup S              seconds of traffic before the figures start (default 0)\n"
    "  --start-at UNIX_TIME    start the traffic then, to the millisecond (e.g. 1765790000.250;\n"
    "                          to start many machines together; at most a day ahead)\n"
    "  --max-frame BYTES       largest frame byte count accepted (default 16777216)\n"
    "  --connect-timeout S     longest one connect waits (default 5; 0: no limit of its own)\n"
    "  --log none|faults|all   the log on standard output: fault lines (default), none,\n"
    "                          or everything the window's console shows (tick lines too)\n"
    "  --log-encoding utf-8|cp949  the log as UTF-8 (default) or as its exact bytes\n"
    "  --report FILE           write the JSON report there\n"
    "  --threshold EXPR        a condition on the whole run; repeatable:\n"
    "                            LATENCY <|<= VALUE us|ms|s   or   COUNT ==|<=|< N\n"
    "                          e.g. --threshold 'p99<20ms' --threshold lost==0\n"
    "                          (a latency threshold fails when no echo came back)\n"
    "  --metrics [ADDR:]PORT   serve Prometheus /metrics there while it runs\n"
    "                          (loopback unless an address is given)\n"
    "\n"
    "A live line goes to standard error once a second and a summary at the end.\n"
    "Ctrl+C or SIGTERM ends the run early (a second one at once); the report is\n"
    "still written.\n"
    "\n"
    "threshold metrics:\n"
    "@METRICS@"
    "\n"
    "merge: adds the counters and histograms of reports from several machines,\n"
    "gives exact percentiles of all of them, evaluates the thresholds once.\n"
    "\n"
    "exit codes: 0 every threshold held (or none was given); 1 a threshold failed\n"
    "(each is named on standard error); 2 a usage error, an unwritable --report or\n"
    "a client count over the system's limits (nothing ran); 3 no client could\n"
    "connect; 4 interrupted by Ctrl+C or SIGTERM; 5 the report could not be written.\n";

// The help text with the threshold metrics filled in from their table.
std::string HelpText() {
  std::string metrics;
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-18s %s\n", m.name, m.meaning);
    metrics += line;
  }
  std::string help = kHelp;
  help.replace(help.find("@METRICS@"), 9, metrics);
  return help;
}

CliCommand Usage(std::string* text, const std::string& problem) {
  *text = "frameload-cli: " + problem + "\n(frameload-cli --help tells more)\n";
  return CliCommand::Usage;
}

bool Thresholds(const QStringList& values, std::vector<Threshold>* into, std::string* error) {
  for (const QString& v : values) {
    auto t = ParseThreshold(v.toStdString(), error);
    if (!t) return false;
    into->push_back(*t);
  }
  return true;
}

// "MIN-MAX" body bytes.
bool Sizes(const std::string& text, TrafficSettings* traffic, std::string* error) {
  const auto dash = text.find('-');
  std::optional<int64_t> low, high;
  if (dash != std::string::npos) {
    low = ParseWhole(text.substr(0, dash), 40, 16 * 1024 * 1024 - 12, "--size MIN", error);
    if (low) high = ParseWhole(text.substr(dash + 1), *low, 16 * 1024 * 1024 - 12, "--size MAX", error);
  }
  if (!low || !high) {
    *error = "--size \"" + text + "\": expected MIN-MAX body bytes, 40 <= MIN <= MAX (e.g. 1000-1999)";
    return false;
  }
  traffic->minBody = static_cast<int32_t>(*low);
  traffic->maxBody = static_cast<int32_t>(*high);
  return true;
}

CliCommand ParseRun(QCommandLineParser& parser, const QStringList& arguments, RunOptions* o, std::string* text) {
  const QCommandLineOption target("target", "", "v"), clients("clients", "", "v"), interval("interval", "", "v"),
      size("size", "", "v"), connectRate("connect-rate", "", "v"), duration("duration", "", "v"),
      warmup("warmup", "", "v"), startAt("start-at", "", "v"), maxFrame("max-frame", "", "v"),
      connectTimeout("connect-timeout", "", "v"), log("log", "", "v"), encoding("log-encoding", "", "v"),
      report("report", "", "v"), threshold("threshold", "", "v"), metrics("metrics", "", "v");
  parser.addOptions({target, clients, interval, size, connectRate, duration, warmup, startAt, maxFrame,
                     connectTimeout, log, encoding, report, threshold, metrics});
  if (!parser.parse(arguments)) return Usage(text, parser.errorText().toStdString());
  if (parser.positionalArguments().size() > 1) {
    return Usage(text, "unexpected argument \"" + parser.positionalArguments()[1].toStdString() + "\"");
  }
  std::string error;
  auto value = [&parser](const QCommandLineOption& option) { return parser.value(option).toStdString(); };
  if (parser.isSet(target)) {
    auto t = ParseTarget(value(target), &error);
    if (!t) return Usage(text, error);
    o->traffic.host = t->host;
    o->traffic.port = t->port;
  }
  if (parser.isSet(clients)) {
    auto n = ParseWhole(value(clients), 1, 100000, "--clients", &error);
    if (!n) return Usage(text, error);
    o->clients = static_cast<int>(*n);
  }
  if (parser.isSet(interval)) {
    auto n = ParseWhole(value(interval), 1, 3600000, "--interval", &error);
    if (!n) return Usage(text, error);
    o->traffic.interval = std::chrono::milliseconds(*n);
  }
  if (parser.isSet(size) && !Sizes(value(size), &o->traffic, &error)) return Usage(text, error);
  if (parser.isSet(connectRate)) {
    std::string rate = value(connectRate);
    if (rate.ends_with("/s")) rate.resize(rate.size() - 2);
    char* end = nullptr;
    const double r = std::strtod(rate.c_str(), &end);
    if (rate.empty() || *end != '\0' || !(r > 0) || !std::isfinite(r)) {
      return Usage(text, "--connect-rate \"" + value(connectRate) + "\": expected connects per second, e.g. 100");
    }
    o->connectRate = r;
  }
  if (parser.isSet(duration)) {
    auto d = ParseSeconds(value(duration), 0.001, 86400 * 7, "--duration", &error);
    if (!d) return Usage(text, error);
    o->duration = *d;
  }
  if (parser.isSet(warmup)) {
    auto d = ParseSeconds(value(warmup), 0, 86400, "--warmup", &error);
    if (!d) return Usage(text, error);
    o->warmup = *d;
  }
  if (parser.isSet(startAt)) {
    char* end = nullptr;
    const std::string s = value(startAt);
    const double at = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(at > 0) || !std::isfinite(at)) {
      return Usage(text, "--start-at \"" + s + "\": expected a Unix time in seconds, e.g. $(( $(date +%s) + 30 ))");
    }
    if (at > static_cast<double>(std::time(nullptr)) + 86400) {
      return Usage(text, "--start-at \"" + s + "\": more than a day ahead (a Unix time in seconds, not milliseconds?)");
    }
    o->startAt = at;
  }
  if (parser.isSet(maxFrame)) {
    auto n = ParseWhole(value(maxFrame), 12, INT32_MAX, "--max-frame", &error);
    if (!n) return Usage(text, error);
    o->traffic.maxFrame = static_cast<int32_t>(*n);
  }
  if (parser.isSet(connectTimeout)) {
    auto d = ParseSeconds(value(connectTimeout), 0, 3600, "--connect-timeout", &error);
    if (!d) return Usage(text, error);
    o->traffic.connectTimeout = *d;
  }
  if (parser.isSet(log)) {
    const std::string l = value(log);
    if (l == "none") o->log = LogLevel::None;
    else if (l == "faults") o->log = LogLevel::Faults;
    else if (l == "all") o->log = LogLevel::All;
    else return Usage(text, "--log \"" + l + "\": expected none, faults or all");
  }
  o->traffic.tickLines = o->log == LogLevel::All;
  if (parser.isSet(encoding)) {
    const std::string e = value(encoding);
    if (e != "utf-8" && e != "cp949") return Usage(text, "--log-encoding \"" + e + "\": expected utf-8 or cp949");
    o->cp949 = e == "cp949";
  }
  o->reportPath = value(report);
  if (parser.isSet(report) && o->reportPath.empty()) return Usage(text, "--report needs a file name");
  if (!Thresholds(parser.values(threshold), &o->thresholds, &error)) return Usage(text, error);
  if (parser.isSet(metrics)) {
    auto where = ParseListenAddress(value(metrics), &error);
    if (!where) return Usage(text, "--metrics " + error);
    o->metrics = *where;
  }
  return CliCommand::Run;
}

CliCommand ParseMerge(QCommandLineParser& parser, const QStringList& arguments, MergeOptions* o, std::string* text) {
  const QCommandLineOption report("report", "", "v"), threshold("threshold", "", "v");
  parser.addOptions({report, threshold});
  if (!parser.parse(arguments)) return Usage(text, parser.errorText().toStdString());
  for (qsizetype i = 1; i < parser.positionalArguments().size(); ++i) {
    o->inputs.push_back(parser.positionalArguments()[i].toStdString());
  }
  if (o->inputs.empty()) return Usage(text, "merge needs at least one report");
  o->reportPath = parser.value(report).toStdString();
  if (parser.isSet(report) && o->reportPath.empty()) return Usage(text, "--report needs a file name");
  std::string error;
  if (!Thresholds(parser.values(threshold), &o->thresholds, &error)) return Usage(text, error);
  return CliCommand::Merge;
}

}  // namespace

CliCommand ParseCli(const QStringList& arguments, RunOptions* run, MergeOptions* merge, std::string* text) {
  const QString command = arguments.size() > 1 ? arguments[1] : QString();
  if (command == "--help" || command == "-h" || command == "help") {
    *text = HelpText();
    return CliCommand::Help;
  }
  if (command == "--version") {
    *text = "frameload-cli " FRAMELOAD_VERSION "\n";
    return CliCommand::Help;
  }
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help("help");
  parser.addOption(help);
  if (arguments.contains("--help")) {
    *text = HelpText();
    return CliCommand::Help;
  }
  if (command == "run") return ParseRun(parser, arguments, run, text);
  if (command == "merge") return ParseMerge(parser, arguments, merge, text);
  if (command.isEmpty()) return Usage(text, "say what to do: run or merge");
  return Usage(text, "unknown command \"" + command.toStdString() + "\" (run or merge)");
}
