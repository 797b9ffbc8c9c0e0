// Which proxy each connection of a run goes through, and how a failure names that proxy.
// Three cases, in this order: a proxy set in the environment (https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY, with no_proxy), read with libcurl's own rules; else the system's own proxy
// settings (Windows'), which libcurl does not read; else no proxy. Either way each host is
// decided here once per run and every request is given its proxy, so that libcurl's words never
// see a login and a failure always names the proxy that was used.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/platform/system_proxy.h"
#include "updater/proxy_route.h"

namespace tollivane {

// The proxies for `address`, as a Windows proxy list in the order they are to be tried
// ("host:port", "a:3199;b:3128", "DIRECT" for a direct connection), or empty when the address
// goes direct. Asked at most once per host and run.
using ProxyLookup = std::function<std::string(const std::string& address)>;

class ProxyRoutes final : public ProxyRouter {
 public:
  // No proxy: the connections go direct.
  ProxyRoutes() = default;
  // Every host goes through the proxies that `lookup` names for it, the first that can be
  // reached; failures say the proxy came from `source`.
  ProxyRoutes(ProxyLookup lookup, ProxySource source);

  // What the player's system says, read now: the environment, else the system's settings.
  static std::shared_ptr<ProxyRoutes> fromSystem();
  // The proxy `proxy` set in the environment variable `variable`, with `noProxy` naming the hosts
  // that go direct.
  static std::shared_ptr<ProxyRoutes> fromEnvironment(const std::string& variable,
                                                      const std::string& proxy,
                                                      const std::string& noProxy);
  // Windows' settings as `settings` hands them over: automatic detection or the configuration
  // script where it answers, else the manual proxy and its bypass list.
  static std::shared_ptr<ProxyRoutes> fromSystemSettings(
      std::shared_ptr<platform::SystemProxySettings> settings);

  bool setsEachRequest() const override { return mode_ != Mode::kNone; }
  const ProxyRoute& routeTo(const std::string& address) override;
  bool passOver(const ProxyRoute& failed) override;
  std::optional<TransferResult> settingFault() const override { return fault_; }

 private:
  enum class Mode { kNone, kEnvironment, kLookup };

  // A host's ways, the first that works: proxies, or "" for a direct connection.
  struct Choices {
    std::vector<ProxyRoute> routes;
    std::size_t current = 0;
  };

  // The ways to `host`, in the order they are to be tried.
  std::vector<ProxyRoute> choicesFor(const std::string& host);
  // The route to `host` through the proxy setting `proxy` ("" for direct).
  ProxyRoute routeThrough(const std::string& host, const std::string& proxy) const;

  Mode mode_ = Mode::kNone;
  ProxySource source_ = ProxySource::kNone;
  ProxyLookup lookup_;
  std::map<std::string, Choices> byHost_;  // the decisions, per host
  std::string variable_;                   // the environment variable that names the proxy
  std::string environmentProxy_;
  std::string noProxy_;
  std::optional<TransferResult> fault_;
};

}  // namespace tollivane
