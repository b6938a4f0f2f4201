#include "CiReports.h"

#include <QDateTime>
#include <QSaveFile>
#include <QXmlStreamWriter>

#include "Summary.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A run that earned no verdict on the server: why, or empty.
std::string NoVerdict(const Report& r) {
  if (!r.generatorValid) return "the generator could not keep up: " + r.generatorNote;
  if (r.interrupted) return "the run was interrupted";
  return "";
}

}  // namespace

std::string JUnitXml(const Report& r) {
  const std::string noVerdict = NoVerdict(r);
  int failures = 0;
  for (const ThresholdResult& t : r.thresholds) failures += t.pass ? 0 : 1;
  const int tests = static_cast<int>(r.thresholds.size()) + (noVerdict.empty() ? 0 : 1);
  const int errors = noVerdict.empty() ? 0 : 1;
  QString out;
  QXmlStreamWriter xml(&out);
  xml.setAutoFormatting(true);
  xml.writeStartDocument();
  xml.writeStartElement("testsuites");
  xml.writeAttribute("name", "frameload-cli");
  xml.writeAttribute("tests", QString::number(tests));
  xml.writeAttribute("failures", QString::number(failures));
  xml.writeAttribute("errors", QString::number(errors));
  xml.writeAttribute("time", QString::number(r.durationS, 'f', 3));
  xml.writeStartElement("testsuite");
  xml.writeAttribute("name", Q("frameload-cli run " + r.target));
  xml.writeAttribute("tests", QString::number(tests));
  xml.writeAttribute("failures", QString::number(failures));
  xml.writeAttribute("errors", QString::number(errors));
  xml.writeAttribute("skipped", "0");
  xml.writeAttribute("time", QString::number(r.durationS, 'f', 3));
  xml.writeAttribute("timestamp", QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
  xml.writeStartElement("properties");
  for (auto [name, value] : {std::pair{"target", r.target}, std::pair{"clients", std::to_string(r.clients)},
                             std::pair{"interval_ms", Format("%g", r.intervalMs)}, std::pair{"pattern", r.pattern}}) {
    xml.writeStartElement("property");
    xml.writeAttribute("name", name);
    xml.writeAttribute("value", Q(value));
    xml.writeEndElement();
  }
  xml.writeEndElement();
  if (!noVerdict.empty()) {
    xml.writeStartElement("testcase");
    xml.writeAttribute("name", "run");
    xml.writeAttribute("classname", "frameload.run");
    xml.writeStartElement("error");
    xml.writeAttribute("message", Q(noVerdict));
    xml.writeAttribute("type", r.interrupted && r.generatorValid ? "interrupted" : "generator");
    xml.writeCharacters(Q(noVerdict));
    xml.writeEndElement();
    xml.writeEndElement();
  }
  for (const ThresholdResult& t : r.thresholds) {
    xml.writeStartElement("testcase");
    xml.writeAttribute("name", Q(t.expr));
    xml.writeAttribute("classname", "frameload.thresholds");
    xml.writeAttribute("time", "0");
    if (!t.pass) {
      xml.writeStartElement("failure");
      xml.writeAttribute("message", Q(ThresholdFailureText(t)));
      xml.writeAttribute("type", "threshold");
      xml.writeCharacters(Q(t.expr + ": measured " + ThresholdValueText(t)));
      xml.writeEndElement();
    }
    xml.writeEndElement();
  }
  const std::string problems = Joined(Problems(r));
  xml.writeTextElement("system-out", Q("result: " + VerdictOf(r).text + "\nproblems: " +
                                        (problems.empty() ? "none" : problems) + "\n"));
  xml.writeEndElement();
  xml.writeEndElement();
  xml.writeEndDocument();
  return out.toStdString();
}

std::string SummaryMarkdown(const Report& r) {
  const ClientTotals& t = r.totals;
  std::string md = "## frameload-cli: " + VerdictOf(r).text + "\n\n";
  md += Format("%s, %d clients, %g ms, %s, %.1f s of figures\n\n", r.target.c_str(), r.clients, r.intervalMs,
               r.pattern.c_str(), r.durationS);
  if (const std::string problems = Joined(Problems(r)); !problems.empty()) md += "**Problems:** " + problems + "\n\n";
  if (!r.thresholds.empty()) {
    md += "| threshold | measured | result |\n|---|---:|---|\n";
    for (const ThresholdResult& th : r.thresholds) {
      md += "| `" + th.expr + "` | " + ThresholdValueText(th) + " | " + (th.pass ? "pass" : "**FAIL**") + " |\n";
    }
    md += "\n";
  }
  md += "| latency | p50 | p90 | p99 | p99.9 | max | echoes |\n|---|---:|---:|---:|---:|---:|---:|\n";
  for (auto [name, h] : {std::pair{"from write", &r.latency}, std::pair{"from due", &r.latencyFromDue}}) {
    md += std::string("| ") + name + " | " + Ms(h->Percentile(50)) + " | " + Ms(h->Percentile(90)) + " | " +
          Ms(h->Percentile(99)) + " | " + Ms(h->Percentile(99.9)) + " | " + Ms(h->Max()) + " | " +
          std::to_string(h->Count()) + " |\n";
  }
  md += "\n| figure | value |\n|---|---:|\n";
  const std::pair<const char*, std::string> rows[] = {
      {"sent frames/s", PerSecond(t.framesSent, r.durationS)}, {"echoes/s", PerSecond(t.matched, r.durationS)},
      {"matched", std::to_string(t.matched)},                  {"lost", std::to_string(t.lost)},
      {"faults", std::to_string(t.Faults())},                  {"intended, no latency", std::to_string(t.WithoutLatency())},
      {"late sends", std::to_string(t.late)}};
  for (const auto& [name, value] : rows) md += std::string("| ") + name + " | " + value + " |\n";
  // A scenario's steps, a row each; what the server sent unasked after.
  bool steps = false;
  for (const StepFigures& s : r.steps) {
    if (s.name == kUnaskedStep) continue;
    if (!steps) {
      md += "\n| step | sent | answered | p50 | p99 | p99 from due | lost | failed |\n"
            "|---|---:|---:|---:|---:|---:|---:|---:|\n";
      steps = true;
    }
    const ClientTotals& st = s.totals;
    md += "| `" + s.name + "` | " + std::to_string(st.framesSent) + " | " + std::to_string(st.matched) + " | " +
          Ms(s.latency.Percentile(50)) + " | " + Ms(s.latency.Percentile(99)) + " | " +
          Ms(s.latencyFromDue.Percentile(99)) + " | " + std::to_string(st.lost) + " | " +
          std::to_string(st.timeouts + st.checkFailures) + " |\n";
  }
  for (const StepFigures& s : r.steps) {
    if (s.name != kUnaskedStep) continue;
    std::string pushes;
    for (const auto& [type, n] : s.pushes) {
      if (n > 0) pushes += (pushes.empty() ? "" : ", ") + type + " " + std::to_string(n);
    }
    if (!pushes.empty()) md += "\n**Pushed by the server:** " + pushes + "\n";
  }
  return md;
}

bool WriteText(const std::string& text, const std::string& path, std::string* error) {
  QSaveFile file(Q(path));
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !file.commit()) {
    *error = "cannot write " + path + ": " + file.errorString().toStdString();
    return false;
  }
  return true;
}
