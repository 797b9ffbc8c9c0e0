// A stand-in for the player's proxy, on loopback: plain HTTP, CONNECT only, as the proxies of
// offices and proxy tools take https. Every tunnel leads to one port on 127.0.0.1, whatever host
// it names, so that the tests' names need not lead anywhere by themselves; or every CONNECT is
// refused with a status of the test's choice. It logs each CONNECT it was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tollivane::testing {

class ConnectProxy {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and tunnels to 127.0.0.1:`targetPort`; with
  // `refuseWith` set, answers every CONNECT with that status instead (a 407 offers Basic, NTLM
  // and Negotiate logins). Aborts the test program when it cannot listen.
  explicit ConnectProxy(std::uint16_t targetPort, int refuseWith = 0, std::uint16_t port = 0);
  // Stops promptly, open tunnels included.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", as a player writes the proxy.
  std::string address() const;

  // One line per request, in the order they came: "CONNECT github.com:443", followed by
  // " auth=<scheme>" when it offered a login; any other request as "<method> <target>".
  std::vector<std::string> log() const;

 private:
  void acceptLoop();
  void serve(int fd);
  // Passes bytes both ways between `client` and `target` until one side closes or the proxy
  // stops.
  void relay(int client, int target) const;

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t targetPort_ = 0;
  int refuseWith_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards log_
  std::vector<std::string> log_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tollivane::testing
