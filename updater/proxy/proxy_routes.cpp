#include "updater/proxy/proxy_routes.h"

#include <cstdlib>
#include <utility>

#include "updater/proxy/proxy_rules.h"

namespace tollivane {
namespace {

// The environment variables that name a proxy for https, in the order libcurl reads them; the
// first one set and not empty decides.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The proxy a lookup names, as libcurl takes it: Windows writes "host:port".
std::string forLibcurl(std::string proxy) {
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace

ProxyRoutes::ProxyRoutes(ProxyLookup lookup, ProxySource source)
    : mode_(Mode::kLookup), source_(source), lookup_(std::move(lookup)) {}

std::shared_ptr<ProxyRoutes> ProxyRoutes::fromSystem() {
  auto routes = std::make_shared<ProxyRoutes>();
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // An environment variable wins over the system's settings, as in libcurl and curl's tool.
    routes->mode_ = Mode::kEnvironment;
    routes->source_ = ProxySource::kEnvironment;
    routes->variable_ = name;
    routes->environmentProxy_ = value;
    const char* noProxy = std::getenv("no_proxy");
    if (noProxy == nullptr) noProxy = std::getenv("NO_PROXY");
    if (noProxy != nullptr) routes->noProxy_ = noProxy;
    return routes;
  }
  if (ProxyLookup lookup = platform::systemProxyLookup()) {
    return std::make_shared<ProxyRoutes>(std::move(lookup), ProxySource::kWindowsSettings);
  }
  return routes;
}

std::string ProxyRoutes::proxyFor(const std::string& host) {
  switch (mode_) {
    case Mode::kNone:
      return {};
    case Mode::kEnvironment:
      return proxy::bypassedByNoProxy(noProxy_, host) ? std::string() : environmentProxy_;
    case Mode::kLookup:
      break;
  }
  // The host alone is asked about, so that one answer serves every request to it.
  return forLibcurl(lookup_("https://" + host + "/"));
}

const ProxyRoute& ProxyRoutes::routeTo(const std::string& address) {
  const std::string host = proxy::hostOf(address);
  auto known = byHost_.find(host);
  if (known != byHost_.end()) return known->second;
  ProxyRoute route;
  route.proxy = proxyFor(host);
  if (!route.proxy.empty()) {
    route.use.source = source_;
    route.use.address = proxy::shownAddress(route.proxy);
    route.use.variable = variable_;
    route.secret = proxy::passwordOf(route.proxy);
  }
  return byHost_.emplace(host, std::move(route)).first->second;
}

}  // namespace tollivane
