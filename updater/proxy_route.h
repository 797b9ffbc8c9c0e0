// The player's proxy as a download follows it: for each address, the proxy its requests go
// through. Which proxy that is, the program decides (from the environment or the system's own
// settings); the download only asks, sets it on its requests and names it in its failures.
#pragma once

#include <string>

#include "updater/transfer_result.h"

namespace tollivane {

// How the requests to one host are sent.
struct ProxyRoute {
  std::string proxy;   // as libcurl takes it ("http://host:port"); empty: direct
  ProxyUse use;        // how a failure of that proxy names it to the player
  std::string secret;  // a password that `proxy` carries, kept out of every text; empty: none
};

class ProxyRouter {
 public:
  virtual ~ProxyRouter() = default;
  // Whether each request is to be given its proxy, decided here per host (the system's
  // settings); false when libcurl finds the proxy itself in the environment.
  virtual bool setsEachRequest() const = 0;
  // How a request to `address` is sent, decided once per host and run.
  virtual const ProxyRoute& routeTo(const std::string& address) = 0;
};

}  // namespace tollivane
