/*
 * Turns a client's fault into one compact JSON line and hands it to the sink in a single write.
 */
#include "JsonLog.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

std::string JsonLog::Line(const ClientFault& f, int64_t unixMs) {
  // UTC with milliseconds: a `unixMs` of 1500 gives "1970-01-01T00:00:01.500Z".
  QJsonObject o{{"time", QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC).toString(Qt::ISODateWithMs)},
                {"kind", f.kind},
                {"client", static_cast<qint64>(f.client)},
                {"connection", static_cast<qint64>(f.connection)},
                {"message", QString::fromStdString(f.message)}};
  if (f.position >= 0) o["position"] = static_cast<qint64>(f.position);
  if (f.size >= 0) o["size"] = static_cast<qint64>(f.size);
  // A short_header fault keeps its position but gets no record fields; std::string makes the
  // comparison one of text, not of addresses.
  if (f.position >= 0 && f.kind != std::string("short_header")) {
    o["type"] = static_cast<qint64>(f.type);
    o["length"] = f.length;
    o["length_check"] = f.lengthCheck;
  }
  // Compact output escapes line breaks inside strings, so the LF added here is the line's only
  // one.
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

void JsonLog::OnClientFault(const ClientFault& fault) noexcept {
  // Building the line can throw, and an exception leaving a noexcept method would end the process.
  try {
    const std::string line = Line(fault, QDateTime::currentMSecsSinceEpoch());
    sink_.Write(line.data(), line.size());
  } catch (...) {  // a log line is never worth a fault of its own
  }
}
