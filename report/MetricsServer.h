// /metrics over HTTP (Qt HTTP Server): every GET /metrics answers with the
// text the given function makes at that moment. Lives on, and answers on,
// the thread that created it, which must run a Qt event loop (the window's
// UI thread, the CLI's main thread); the text function runs there too.
#pragma once

#include <QHostAddress>
#include <QHttpServer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ListenAddress {
  QHostAddress address = QHostAddress::LocalHost;
  quint16 port = 0;
};

// "PORT", "ADDR:PORT" or "[IPv6]:PORT"; loopback when no address is given.
std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string* error);

class MetricsServer {
 public:
  explicit MetricsServer(std::function<std::string()> text);
  // Starts listening; false and a reason when the address cannot be bound.
  bool Listen(const ListenAddress& where, std::string* error);
  quint16 Port() const { return port_; }

 private:
  QHttpServer server_;
  quint16 port_ = 0;
};
