#include "updater/proxy/proxy_routes.h"

#include <cstdlib>
#include <utility>

#include "updater/proxy/proxy_rules.h"

namespace tollivane {
namespace {

// The environment variables that name a proxy for https, in the order libcurl reads them; the
// first one set and not empty decides.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The failure of a proxy setting that cannot be read, told before anything is sent.
TransferResult unreadable(const proxy::ProxySetting& setting, ProxySource source,
                          const std::string& variable) {
  TransferResult result;
  result.status = TransferStatus::kProxySettingUnreadable;
  result.detail = setting.problem;
  result.proxy.source = source;
  result.proxy.address = setting.shown;
  result.proxy.variable = variable;
  return result;
}

}  // namespace

ProxyRoutes::ProxyRoutes(ProxyLookup lookup, ProxySource source)
    : mode_(Mode::kLookup), source_(source), lookup_(std::move(lookup)) {}

std::shared_ptr<ProxyRoutes> ProxyRoutes::fromSystem() {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // An environment variable wins over the system's settings, as in libcurl and curl's tool.
    return fromEnvironment(name, value,
                           proxy::noProxyValue(std::getenv("no_proxy"), std::getenv("NO_PROXY")));
  }
  if (std::unique_ptr<platform::SystemProxySettings> settings =
          platform::readSystemProxySettings()) {
    return fromSystemSettings(std::move(settings));
  }
  return std::make_shared<ProxyRoutes>();
}

std::shared_ptr<ProxyRoutes> ProxyRoutes::fromEnvironment(const std::string& variable,
                                                          const std::string& proxy,
                                                          const std::string& noProxy) {
  auto routes = std::make_shared<ProxyRoutes>();
  routes->mode_ = Mode::kEnvironment;
  routes->source_ = ProxySource::kEnvironment;
  routes->variable_ = variable;
  routes->environmentProxy_ = proxy;
  routes->noProxy_ = noProxy;
  const proxy::ProxySetting setting = proxy::readProxySetting(proxy);
  if (!setting.readable) routes->fault_ = unreadable(setting, routes->source_, variable);
  return routes;
}

std::shared_ptr<ProxyRoutes> ProxyRoutes::fromSystemSettings(
    std::shared_ptr<platform::SystemProxySettings> settings) {
  // The proxy a browser picks: what automatic detection or the configuration script says, where
  // one is set and answers; else the manual proxy, unless its bypass list covers the host.
  auto routes = std::make_shared<ProxyRoutes>(
      [settings](const std::string& address) -> std::string {
        const std::string host = proxy::hostOf(address);
        if (std::optional<platform::AutomaticAnswer> answer = settings->askAutomatic(address)) {
          if (answer->direct || proxy::bypassedByWindowsList(answer->bypass, host)) return {};
          return answer->proxies;
        }
        if (proxy::bypassedByWindowsList(settings->manualBypass(), host)) return {};
        return proxy::pickFromWindowsList(settings->manualProxies(), "https");
      },
      ProxySource::kWindowsSettings);
  // A manual proxy that cannot be read is a mistake in the settings, whichever hosts it covers.
  const std::string manual = proxy::pickFromWindowsList(settings->manualProxies(), "https");
  if (!manual.empty()) {
    const proxy::ProxySetting setting = proxy::readProxySetting(proxy::fromWindowsEntry(manual));
    if (!setting.readable) routes->fault_ = unreadable(setting, routes->source_, "");
  }
  return routes;
}

ProxyRoute ProxyRoutes::routeThrough(const std::string& host, const std::string& proxy) const {
  ProxyRoute route;
  route.host = host;
  if (proxy.empty()) return route;
  proxy::ProxySetting setting = proxy::readProxySetting(proxy);
  route.proxy = std::move(setting.address);
  route.kind = setting.kind;
  route.user = std::move(setting.user);
  route.password = std::move(setting.password);
  route.secrets = std::move(setting.secrets);
  route.use.source = source_;
  route.use.address = std::move(setting.shown);
  route.use.variable = variable_;
  return route;
}

std::vector<ProxyRoute> ProxyRoutes::choicesFor(const std::string& host) {
  std::vector<ProxyRoute> choices;
  switch (mode_) {
    case Mode::kNone:
      break;
    case Mode::kEnvironment:
      if (!proxy::bypassedByNoProxy(noProxy_, host)) {
        choices.push_back(routeThrough(host, environmentProxy_));
      }
      break;
    case Mode::kLookup:
      // The host alone is asked about, so that one answer serves every request to it.
      for (const std::string& entry :
           proxy::choicesFromWindowsList(lookup_("https://" + host + "/"), "https")) {
        if (entry.empty()) {
          choices.push_back(routeThrough(host, ""));
          continue;
        }
        const std::string setting = proxy::fromWindowsEntry(entry);
        // A script's answer that cannot be read is passed over, as browsers pass it over.
        if (proxy::readProxySetting(setting).readable) {
          choices.push_back(routeThrough(host, setting));
        }
      }
      break;
  }
  if (choices.empty()) choices.push_back(routeThrough(host, ""));
  return choices;
}

const ProxyRoute& ProxyRoutes::routeTo(const std::string& address) {
  const std::string host = proxy::hostOf(address);
  auto known = byHost_.find(host);
  if (known == byHost_.end()) known = byHost_.emplace(host, Choices{choicesFor(host), 0}).first;
  const Choices& choices = known->second;
  return choices.routes[choices.current];
}

bool ProxyRoutes::passOver(const ProxyRoute& failed) {
  auto known = byHost_.find(failed.host);
  if (known == byHost_.end()) return false;
  Choices& choices = known->second;
  if (choices.routes[choices.current].proxy != failed.proxy) return true;
  if (choices.current + 1 >= choices.routes.size()) return false;
  ++choices.current;
  return true;
}

}  // namespace tollivane
