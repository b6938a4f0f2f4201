/*
 * Serves metrics text over HTTP: ParseListenAddress turns the user's text into an address and
 * port, Listen binds them, and the route set up in the constructor calls the text function anew
 * for each request.
 */
#include "MetricsServer.h"

#include <QHttpServerResponse>

std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string* error) {
  ListenAddress where;
  std::string port = text;
  // Splits at the last colon, as an IPv6 address has its own: "[::1]:9100" gives ::1, once its
  // brackets are off, and 9100.
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!where.address.setAddress(QString::fromStdString(host))) {
      *error = "\"" + text + "\": not an IP address and port (ADDR:PORT)";
      return std::nullopt;
    }
    port = text.substr(colon + 1);
  }
  bool ok = false;
  const uint value = QString::fromStdString(port).toUInt(&ok);
  if (!ok || value > 65535) {
    *error = "\"" + text + "\": not a port (0..65535)";
    return std::nullopt;
  }
  where.port = static_cast<quint16>(value);
  return where;
}

MetricsServer::MetricsServer(std::function<std::string()> text) {
  server_.route("/metrics", [text = std::move(text)]() {
    return QHttpServerResponse("text/plain; version=0.0.4; charset=utf-8", QByteArray::fromStdString(text()));
  });
}

bool MetricsServer::Listen(const ListenAddress& where, std::string* error) {
  // With port 0 the system picks a free one, and Port() then tells which.
  port_ = server_.listen(where.address, where.port);
  if (port_ == 0) {
    *error = "cannot listen on " + where.address.toString().toStdString() + ":" + std::to_string(where.port);
    return false;
  }
  return true;
}
