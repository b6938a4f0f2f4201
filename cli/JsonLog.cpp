#include "JsonLog.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

std::string JsonLog::Line(const ClientFault& f, int64_t unixMs) {
  QJsonObject o{{"time", QDateTime::fromMSecsSinceEpoch(unixMs, Qt::UTC).toString(Qt::ISODateWithMs)},
                {"kind", f.kind},
                {"client", static_cast<qint64>(f.client)},
                {"connection", static_cast<qint64>(f.connection)},
                {"message", QString::fromStdString(f.message)}};
  if (f.position >= 0) o["position"] = static_cast<qint64>(f.position);
  if (f.size >= 0) o["size"] = static_cast<qint64>(f.size);
  if (f.position >= 0 && f.kind != std::string("short_header")) {
    o["type"] = static_cast<qint64>(f.type);
    o["length"] = f.length;
    o["length_check"] = f.lengthCheck;
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

void JsonLog::OnClientFault(const ClientFault& fault) noexcept {
  try {
    const std::string line = Line(fault, QDateTime::currentMSecsSinceEpoch());
    std::lock_guard lock(mutex_);
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return;  // nobody reads any more: the run goes on without its log
      done += static_cast<size_t>(n);
    }
  } catch (...) {  // a log line is never worth a fault of its own
  }
}
