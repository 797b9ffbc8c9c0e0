// What the tests' servers share: a listening socket on loopback, and, for a server run as a
// program of its own, the wait for the signal that ends it. Header only, so that the servers
// built alone for the Windows tests need nothing more.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tollivane::testing {

// A socket listening on `address`:`port` (0: any free port), the port it got in `bound`; -1 when
// it cannot listen.
inline int listenOn(const std::string& address, std::uint16_t port, std::uint16_t& bound) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener, 64) != 0) {
    close(listener);
    return -1;
  }
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  bound = ntohs(where.sin_port);
  return listener;
}

// SIGTERM and SIGINT, blocked for the calling thread and every thread it starts afterwards, so
// that only waitForEndingSignal takes them and a server stops as its destructor intends. Call it
// before the server's threads start.
inline sigset_t blockEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  return ending;
}

// Waits until one of the signals `ending` holds arrives.
inline void waitForEndingSignal(const sigset_t& ending) {
  int received = 0;
  sigwait(&ending, &received);
}

}  // namespace tollivane::testing
