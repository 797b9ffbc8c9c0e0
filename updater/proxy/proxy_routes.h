// Which proxy each connection of a run goes through, and how a failure names that proxy.
// Three cases, in this order: a proxy set in the environment (https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY, with no_proxy), which libcurl follows itself for every host; else the
// system's own proxy settings (Windows'), which libcurl does not read, decided here for each host
// once per run; else no proxy.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "updater/platform/system_proxy.h"
#include "updater/proxy_route.h"

namespace tollivane {

class ProxyRoutes final : public ProxyRouter {
 public:
  // No proxy: the connections go direct, unless libcurl finds one of its own.
  ProxyRoutes() = default;
  // Every host goes through the proxy that `lookup` names for it; failures say the proxy came
  // from `source`.
  ProxyRoutes(ProxyLookup lookup, ProxySource source);

  // What the player's system says, read now: the environment, else the system's settings.
  static std::shared_ptr<ProxyRoutes> fromSystem();

  bool setsEachRequest() const override { return mode_ == Mode::kLookup; }
  const ProxyRoute& routeTo(const std::string& address) override;

 private:
  enum class Mode { kNone, kEnvironment, kLookup };

  // The proxy a connection to `host` goes through, as libcurl is given it; empty: direct.
  std::string proxyFor(const std::string& host);

  Mode mode_ = Mode::kNone;
  ProxySource source_ = ProxySource::kNone;
  ProxyLookup lookup_;
  std::map<std::string, ProxyRoute> byHost_;  // the decisions, per host
  std::string variable_;                      // the environment variable that names the proxy
  std::string environmentProxy_;
  std::string noProxy_;
};

}  // namespace tollivane
