// Reading the traffic's settings from text, as both programs take them on
// their command lines. Each function gives the value, or nullopt and a
// message that names the text and says what was expected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct Target {
  std::string host;
  uint16_t port = 0;
};

// "HOST:PORT": an IPv4 address or a host name that resolves (to IPv4), and
// a port 1..65535.
std::optional<Target> ParseTarget(const std::string& text, std::string* error);

// A whole number within [low, high]; `what` names it in the message.
std::optional<int64_t> ParseWhole(const std::string& text, int64_t low, int64_t high, const char* what,
                                  std::string* error);

// Seconds, whole or with a fraction ("5", "0.5"), within [low, high].
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text, double low, double high,
                                                      const char* what, std::string* error);
