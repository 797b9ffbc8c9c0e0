// The operating system's own proxy settings, where it has some that libcurl does not read, handed
// over as the system writes them. Which proxy a host goes through is decided from them in
// updater/proxy/, by its rules.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tollivane::platform {

// What automatic detection or a configuration script said for one address.
struct AutomaticAnswer {
  bool direct = true;   // no proxy at all
  std::string proxies;  // the proxies to try in turn, as Windows lists them ("a:3199;b:3128")
  std::string bypass;   // the hosts that go direct after all, as a Windows bypass list
};

// The current user's proxy settings, read once.
class SystemProxySettings {
 public:
  virtual ~SystemProxySettings() = default;
  // The manual proxy list ("host:port", "http=a:80;https=b:443"); empty when none is set.
  virtual const std::string& manualProxies() const = 0;
  // The manual proxy's bypass list ("<local>;*.example.com").
  virtual const std::string& manualBypass() const = 0;
  // What automatic detection or the configuration script says for `address`; nothing when
  // neither is set or neither answered, and then the manual proxy applies.
  virtual std::optional<AutomaticAnswer> askAutomatic(const std::string& address) = 0;
};

// On Windows, the current user's settings, as browsers read them: null when they name no proxy at
// all or cannot be read (the connections then go direct), and on other systems.
std::unique_ptr<SystemProxySettings> readSystemProxySettings();

}  // namespace tollivane::platform
