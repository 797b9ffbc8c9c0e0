// The operating system's own proxy settings, where it has some that libcurl does not read.
#pragma once

#include <functional>
#include <string>

namespace tollivane {

// The system's proxy for `address`, as Windows writes one ("host:port" or "http://host:port"),
// or empty when the address goes direct. Asked at most once per host and run.
using ProxyLookup = std::function<std::string(const std::string& address)>;

}  // namespace tollivane

namespace tollivane::platform {

// On Windows, the current user's proxy settings, as a browser follows them: automatic detection
// or a configuration script, asked for each address, with the manual proxy and its bypass list
// behind them. Empty when the settings name no proxy at all or cannot be read (the connections
// then go direct), and on other systems.
ProxyLookup systemProxyLookup();

}  // namespace tollivane::platform
