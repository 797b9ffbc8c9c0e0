// The player's proxy as a download follows it: for each address, the proxy its requests go
// through. Which proxy that is, the program decides (from the environment or the system's own
// settings); the download only asks, sets it on its requests and names it in its failures.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "updater/transfer_result.h"

namespace tollivane {

// What a proxy speaks, as its address's scheme says: libcurl talks to each differently, and a
// failure on the way to it is told by what it speaks.
enum class ProxyKind {
  kHttp,   // plain HTTP, tunnels with CONNECT
  kHttps,  // HTTP over TLS to the proxy itself, tunnels with CONNECT
  kSocks,  // SOCKS 4 or 5
};

// How the requests to one host are sent.
struct ProxyRoute {
  std::string host;   // the host this is the route to, in lower case
  std::string proxy;  // as libcurl takes it, with no login ("http://host:port/"); empty: direct
  ProxyKind kind = ProxyKind::kHttp;
  // The login the proxy setting carries, given to libcurl apart from the address; empty: none.
  std::string user;
  std::string password;
  ProxyUse use;  // how a failure of that proxy names it to the player
  // Every form of the password, kept out of every text.
  std::vector<std::string> secrets;
};

class ProxyRouter {
 public:
  virtual ~ProxyRouter() = default;
  // Whether each request is to be given its proxy, decided here per host; false when no proxy is
  // set anywhere, and libcurl would find none either.
  virtual bool setsEachRequest() const = 0;
  // How a request to `address` is sent, decided once per host and run.
  virtual const ProxyRoute& routeTo(const std::string& address) = 0;
  // `failed`, a route that could not carry a request, is left for the next proxy that the
  // settings name for its host, as browsers go down a configuration script's list: true when the
  // host now goes (or already went) another way, kept for the rest of the run; false when
  // `failed` is the host's last way.
  virtual bool passOver(const ProxyRoute& /*failed*/) { return false; }
  // The failure of a proxy setting that cannot be read, before any request is made; nothing when
  // every setting could be read.
  virtual std::optional<TransferResult> settingFault() const { return std::nullopt; }
};

}  // namespace tollivane
