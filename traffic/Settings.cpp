/*
 * Turns command-line text into checked values and formats values back into text for messages. The
 * parsers share one convention: on failure they fill *error, which must not be null, and return
 * nullopt. ParseTarget builds on ParseWhole for the port and on Resolves for the host, putting the
 * whole target in front of their messages. ParseDuration uses DurationText to state its limits.
 */
#include "Settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

std::optional<Target> ParseTarget(const std::string& text, std::string* error, bool resolve) {
  // The last colon separates the port, so the colons inside an IPv6 address stay with the host:
  // "[::1]:6400" splits into "[::1]" and "6400", and the brackets are then dropped.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "target \"" + text + "\": expected HOST:PORT, e.g. 127.0.0.1:6400";
    return std::nullopt;
  }
  Target t{text.substr(0, colon)};
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  auto port = ParseWhole(text.substr(colon + 1), 1, 65535, "port", error);
  if (!port) {
    *error = "target \"" + text + "\": " + *error;
    return std::nullopt;
  }
  t.port = static_cast<uint16_t>(*port);
  if (resolve && !Resolves(t.host, error)) {
    *error = "target \"" + text + "\": " + *error;
    return std::nullopt;
  }
  return t;
}

bool Resolves(const std::string& host, std::string* error) {
  in_addr v4{};
  in6_addr v6{};
  // Literal addresses are recognised first, so they need no name lookup.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only success matters here; the address list is freed at once and the caller keeps the name.
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found) freeaddrinfo(found);
  if (rc == 0) return true;
  *error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
  return false;
}

std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<int64_t> ParseWhole(const std::string& text, int64_t low, int64_t high, const char* what,
                                  std::string* error) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // An empty text would otherwise read as 0, and "12x" as 12. errno catches numbers too big for
  // long long, which strtoll clamps to its limit and which could then pass a wide range.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    *error = std::string(what) + " \"" + text + "\": expected a whole number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return std::nullopt;
  }
  return value;
}

std::string DurationText(std::chrono::microseconds d) {
  const int64_t us = d.count();
  char text[48];
  // Picks the largest unit that gives a whole number, except that from one second up a fraction is
  // shown: 1500000 gives "1.5 s", 70000 gives "70 ms" and 1500 gives "1500 us". %g keeps six
  // significant digits.
  if (us % 1'000'000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(us / 1'000'000));
  } else if (us >= 1'000'000) {
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(us) / 1e6);
  } else if (us % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(us / 1000));
  } else {
    std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(us));
  }
  return text;
}

std::optional<std::chrono::microseconds> ParseDuration(const std::string& text, std::chrono::microseconds bare,
                                                       std::chrono::microseconds low, std::chrono::microseconds high,
                                                       const char* what, std::string* error) {
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  std::string unit = end ? end : "";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Stays 0 for an unknown unit, which the check below rejects.
  double scale = 0;  // microseconds per unit
  if (unit.empty()) scale = static_cast<double>(bare.count());
  else if (unit == "us") scale = 1;
  else if (unit == "ms") scale = 1e3;
  else if (unit == "s") scale = 1e6;
  else if (unit == "m") scale = 60e6;
  else if (unit == "h") scale = 3600e6;
  const double micros = number * scale;
  // strtod also accepts "nan" and "inf"; a NaN would pass both range comparisons, so finiteness is
  // tested separately. "1.5s" becomes 1.5 * 1e6 = 1500000, and the range applies before rounding.
  if (text.empty() || end == text.c_str() || scale == 0 || !std::isfinite(micros) ||
      micros < static_cast<double>(low.count()) || micros > static_cast<double>(high.count())) {
    *error = std::string(what) + " \"" + text + "\": expected a duration from " + DurationText(low) + " to " +
             DurationText(high) + " (e.g. 500us, 70ms, 30s, 2m, 1h; a bare number is in " +
             (bare.count() == 1'000'000 ? "seconds" : bare.count() == 1000 ? "milliseconds" : "microseconds") + ")";
    return std::nullopt;
  }
  return std::chrono::microseconds(std::llround(micros));
}
