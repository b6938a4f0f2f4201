/*
 * Turns a host and port into socket addresses, and ties a socket to a local address before it
 * connects. A numeric host is converted directly, and anything else goes through the system
 * resolver. No state is kept: what a connect needs travels in the Address values.
 */
#include "indy/IdAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "indy/IdException.h"

std::vector<Address> Resolve(const std::string& host, uint16_t port) {
  Address one;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&one.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&one.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    one.length = sizeof *v4;
    return {one};
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    one.length = sizeof *v6;
    return {one};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list an address once per type, and a caller would try
  // it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw EIdException("Could not resolve host \"" + host + "\": " + gai_strerror(rc) + ".");
  }
  std::vector<Address> all;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    all.push_back(address);
  }
  freeaddrinfo(found);
  return all;
}

int BindSource(int fd, const std::string& source, const Address& target) {
  Address local;
  if (target.storage.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&local.storage);
    if (inet_pton(AF_INET, source.c_str(), &v4->sin_addr) != 1) return EAFNOSUPPORT;
    v4->sin_family = AF_INET;
    local.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local.storage);
    // The source is parsed in the target's family, so an IPv4 source with an IPv6 target ends
    // here.
    if (inet_pton(AF_INET6, source.c_str(), &v6->sin6_addr) != 1) return EAFNOSUPPORT;
    v6->sin6_family = AF_INET6;
    local.length = sizeof *v6;
  }
  // Must come before bind: the port in local is still 0, and with this option bind fixes the
  // address alone.
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  return bind(fd, local.get(), local.length) == 0 ? 0 : errno;
}
