// A stand-in for the player's proxy, on loopback: plain HTTP, CONNECT only, as the proxies of
// offices and proxy tools take https; or SOCKS 5; or one that takes the request and never
// answers. Every tunnel leads to one port on 127.0.0.1, whatever host it names, so that the tests'
// names need not lead anywhere by themselves; or every request is refused with a status of the
// test's choice. It logs each request it was asked for.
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
  // What the stand-in speaks.
  enum class Speaks {
    kConnect,       // HTTP CONNECT
    kSocks5,        // SOCKS 5 without a login; anything else it is sent, it closes on
    kNeverAnswers,  // reads an HTTP request, logs it and says nothing, until it stops
  };

  // Listens on 127.0.0.1:`port` (0: any free port) and tunnels to 127.0.0.1:`targetPort`; with
  // `refuseWith` set, answers every CONNECT with that status instead (a 407 offers Basic, NTLM
  // and Negotiate logins). Aborts the test program when it cannot listen.
  explicit ConnectProxy(std::uint16_t targetPort, int refuseWith = 0, std::uint16_t port = 0);
  // The same, speaking `speaks`; for SOCKS 5 `refuseWith` is the reply code of a refusal (2: not
  // allowed by its rules, 5: refused by the host).
  ConnectProxy(std::uint16_t targetPort, Speaks speaks, int refuseWith = 0, std::uint16_t port = 0);
  // Stops promptly, open tunnels included.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", as a player writes the proxy.
  std::string address() const;

  // One line per request, in the order they came: "CONNECT github.com:443", followed by
  // " auth=<scheme>" when it offered a login; any other request as "<method> <target>"; for
  // SOCKS 5 "SOCKS5 github.com:443"; "not HTTP" or "not SOCKS" for a connection that spoke
  // something else, which an HTTP stand-in answers with 400 and a SOCKS one closes at once.
  std::vector<std::string> log() const;
  // The logins offered with Basic, decoded ("user:password"), in the order they came.
  std::vector<std::string> basicLogins() const;
  // From now on a CONNECT to `target` ("localhost:443") is logged and never answered, as by a
  // proxy that cannot reach that host and says nothing.
  void neverAnswer(const std::string& target);

 private:
  void acceptLoop();
  void serve(int fd);
  void serveSocks(int fd);
  // Connects to the target; -1 when it cannot.
  int connectTarget() const;
  void note(std::string line, std::string login = {});
  // Passes bytes both ways between `client` and `target` until one side closes or the proxy
  // stops.
  void relay(int client, int target) const;

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t targetPort_ = 0;
  int refuseWith_ = 0;
  Speaks speaks_ = Speaks::kConnect;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards log_, logins_ and silentFor_
  std::vector<std::string> log_;
  std::vector<std::string> logins_;
  std::string silentFor_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tollivane::testing
