// The proxy rules as the player's settings write them, without a network.
#include "updater/proxy/proxy_rules.h"

#include <gtest/gtest.h>

namespace tollivane::proxy {
namespace {

TEST(ProxyRulesTest, WindowsProxyListsNameTheProxyForHttps) {
  const struct {
    const char* list;
    const char* expected;
  } cases[] = {
      {"127.0.0.1:3128", "127.0.0.1:3128"},
      {"proxy.corp:8080;", "proxy.corp:8080"},
      {"http=web:80;https=secure:443", "secure:443"},
      {"HTTPS=secure:443 http=web:80", "secure:443"},
      {"http=web:80;all:3128", "all:3128"},
      {"https=secure:443;all:3128", "secure:443"},
      {"http=web:80;socks=s:1080", ""},
      {"first:1; second:2", "first:1"},  // a script's list: the first is tried first
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickFromWindowsList(c.list, "https"), c.expected) << c.list;
  }
}

TEST(ProxyRulesTest, WindowsBypassListsSendTheirHostsDirect) {
  const struct {
    const char* list;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "github.com", false},
      {"*.github.com", "api.github.com", true},
      {"*.github.com", "github.com", false},
      {"*.GITHUB.com", "Objects.GitHub.com", true},
      {"10.*;192.168.*", "10.1.2.3", true},
      {"10.*;192.168.*", "110.1.2.3", false},
      {"github.com", "github.com", true},
      {"github.com", "api.github.com", false},
      {"*github*", "objects.githubusercontent.com", true},
      {"https://github.com", "github.com", true},
      {"localhost; <local> ,*.lan", "printer.lan", true},
      {"", "github.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassedByWindowsList(c.list, c.host), c.bypassed) << c.list << " / " << c.host;
  }
}

TEST(ProxyRulesTest, NoProxyFollowsLibcurlsConvention) {
  const struct {
    const char* list;
    const char* host;
    bool bypassed;
  } cases[] = {
      {"*", "github.com", true},
      {"github.com", "github.com", true},
      {"github.com", "api.github.com", true},
      {".github.com", "api.github.com", true},
      {"github.com", "notgithub.com", false},
      {"localhost,GitHub.com", "github.com", true},
      {"example.org github.com", "github.com", true},
      {"githubusercontent.com", "github.com", false},
      {"", "github.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassedByNoProxy(c.list, c.host), c.bypassed) << c.list << " / " << c.host;
  }
}

TEST(ProxyRulesTest, AProxyIsShownWithoutItsLogin) {
  const struct {
    const char* proxy;
    const char* shown;
    const char* password;
  } cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128", ""},
      {"http://player:s3cret@proxy.corp:8080/", "proxy.corp:8080", "s3cret"},
      {"player:p%40ss@proxy.corp:8080", "proxy.corp:8080", "p@ss"},
      {"proxy.corp", "proxy.corp:1080", ""},
      {"https://proxy.corp", "proxy.corp:443", ""},
      {"http://[::1]:3128", "[::1]:3128", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownAddress(c.proxy), c.shown) << c.proxy;
    EXPECT_EQ(passwordOf(c.proxy), c.password) << c.proxy;
  }
}

TEST(ProxyRulesTest, AHostIsDecidedByItsNameInLowerCase) {
  const struct {
    const char* address;
    const char* host;
  } cases[] = {
      {"https://objects.example.com/x?sig=1", "objects.example.com"},
      {"https://github.com/c/d", "github.com"},
      {"https://GitHub.com:8443/a/d", "github.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostOf(c.address), c.host) << c.address;
  }
}

}  // namespace
}  // namespace tollivane::proxy
