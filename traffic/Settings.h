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

// "HOST:PORT": an IPv4 address, an IPv6 address in brackets ("[::1]:6400")
// or a host name that resolves, and a port 1..65535. With `resolve` false a
// host name is taken as it is (the caller resolves it when it connects).
// The host is given without brackets.
std::optional<Target> ParseTarget(const std::string& text, std::string* error, bool resolve = true);

// Whether `host` is an IPv4 or IPv6 address or a name that resolves;
// otherwise false and why not ("cannot resolve "x": ...").
bool Resolves(const std::string& host, std::string* error);

// "host:port", with an IPv6 address in brackets.
std::string HostPort(const std::string& host, uint16_t port);

// A whole number within [low, high]; `what` names it in the message.
std::optional<int64_t> ParseWhole(const std::string& text, int64_t low, int64_t high, const char* what,
                                  std::string* error);

// A duration with a unit, us, ms, s, m or h in any case ("500us", "70ms",
// "1.5s", "2m", "1h"), or a bare number in `bare` (e.g. std::chrono::seconds
// (1) for seconds), within [low, high]; whole microseconds.
std::optional<std::chrono::microseconds> ParseDuration(const std::string& text, std::chrono::microseconds bare,
                                                       std::chrono::microseconds low, std::chrono::microseconds high,
                                                       const char* what, std::string* error);

// "1.5 s", "70 ms", "500 us": a duration as a person writes it.
std::string DurationText(std::chrono::microseconds d);
