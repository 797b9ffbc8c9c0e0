// The proxy rules as the player's settings write them, without a network; and no_proxy beside
// curl's own answers, asked of the system's curl where it is the libcurl we link.
#include "updater/proxy/proxy_rules.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "updater/proxy/proxy_routes.h"

namespace tollivane::proxy {
namespace {

using ::tollivane::testing::ConnectProxy;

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

// What curl and libcurl 7.88.1 did with each value, asked of `curl -q https://<host>/` with
// https_proxy set and these no_proxy and NO_PROXY (null: not set).
struct NoProxyCase {
  const char* noProxy;
  const char* upperNoProxy;
  const char* host;
  bool direct;  // curl 7.88.1 went direct
};

constexpr NoProxyCase kNoProxyCases[] = {
    {"*", nullptr, "github.com", true},
    {"localhost,*", nullptr, "github.com", false},  // '*' covers all only as the whole value
    {"*,localhost", nullptr, "github.com", false},
    {" *", nullptr, "github.com", false},
    {"*.github.com", nullptr, "api.github.com", false},  // no wildcards
    {"github.com", nullptr, "github.com", true},
    {"github.com", nullptr, "api.github.com", true},
    {".github.com", nullptr, "api.github.com", true},
    {".github.com", nullptr, "github.com", true},
    {"github.com.", nullptr, "github.com", true},
    {"github.com", nullptr, "github.com.", true},
    {"GitHub.COM", nullptr, "github.com", true},
    {"github.com", nullptr, "notgithub.com", false},
    {"com", nullptr, "github.com", true},
    {".", nullptr, "github.com", false},
    {"githubusercontent.com", nullptr, "github.com", false},
    {"example.org github.com", nullptr, "github.com", true},
    {"example.org,, ,\tgithub.com", nullptr, "github.com", true},
    {"example.org;github.com", nullptr, "github.com", false},
    {"", "github.com", "github.com", true},  // an empty no_proxy counts as not set
    {nullptr, "github.com", "github.com", true},
    {"example.org", "github.com", "github.com", false},  // no_proxy wins
    {"127.0.0.1", nullptr, "127.0.0.1", true},
    {"127.0.0.0/8", nullptr, "127.0.0.1", true},
    {"127.0.0.0/31", nullptr, "127.0.0.1", true},
    {"127.0.0.2/31", nullptr, "127.0.0.1", false},
    {"127.0.0.1/32", nullptr, "127.0.0.1", true},
    {"127.0.0.1/33", nullptr, "127.0.0.1", false},
    {"10.0.0.0/8", nullptr, "127.0.0.1", false},
    {"0.0.1", nullptr, "127.0.0.1", false},  // addresses are not matched by their tails
    {"127.0.0.01", nullptr, "127.0.0.1", false},
    {"::1", nullptr, "[::1]", true},  // an IPv6 address is compared as a name
    {"[::1]", nullptr, "[::1]", false},
    {"::/0", nullptr, "[::1]", false},
    {"", nullptr, "github.com", false},
};

// The version of the libcurl the updater links, "7.88.1".
std::string linkedLibcurl() { return curl_version_info(CURLVERSION_NOW)->version; }

// Everything `command` writes to its standard output; nothing when it cannot be run.
std::optional<std::string> outputOf(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[512];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

// Whether the system's curl went direct to `c.host` with https_proxy naming `proxy`: it did when
// the proxy was not asked. Direct connections go to a closed port on loopback, so that no name
// has to be resolved and none leads anywhere.
bool curlWentDirect(const NoProxyCase& c, const ConnectProxy& proxy, std::uint16_t closedPort) {
  const std::size_t before = proxy.log().size();
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                            "https_proxy=" + proxy.address()};
    if (c.noProxy != nullptr) environment.push_back(std::string("no_proxy=") + c.noProxy);
    if (c.upperNoProxy != nullptr) environment.push_back(std::string("NO_PROXY=") + c.upperNoProxy);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string connectTo = "::127.0.0.1:" + std::to_string(closedPort);
    const std::string url = std::string("https://") + c.host + "/";
    execle("/usr/bin/curl", "curl", "-q", "-s", "-o", "/dev/null", "--max-time", "5",
           "--connect-to", connectTo.c_str(), url.c_str(), static_cast<char*>(nullptr),
           envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return proxy.log().size() == before;
}

// no_proxy goes exactly as libcurl takes it: beside the system's curl when it is built on the
// libcurl the updater links, else beside the answers curl 7.88.1 gave, which the table holds.
TEST(ProxyRulesTest, NoProxyGoesAsCurlGoes) {
  const std::optional<std::string> version = outputOf("/usr/bin/curl --version 2>/dev/null");
  const bool askCurl =
      version && version->find("libcurl/" + linkedLibcurl() + " ") != std::string::npos;
  if (!askCurl) {
    std::printf("note: no curl on libcurl %s here: compared with curl 7.88.1's answers\n",
                linkedLibcurl().c_str());
  }
  ConnectProxy proxy(1, 403);
  std::uint16_t closedPort = 0;
  {
    ConnectProxy gone(1);
    closedPort = gone.port();
  }
  for (const NoProxyCase& c : kNoProxyCases) {
    SCOPED_TRACE(std::string(c.noProxy ? c.noProxy : "(unset)") + " / " +
                 (c.upperNoProxy ? c.upperNoProxy : "(unset)") + " / " + c.host);
    const std::shared_ptr<ProxyRoutes> routes = ProxyRoutes::fromEnvironment(
        "https_proxy", proxy.address(), noProxyValue(c.noProxy, c.upperNoProxy));
    const bool direct = routes->routeTo(std::string("https://") + c.host + "/").proxy.empty();
    const bool expected = askCurl ? curlWentDirect(c, proxy, closedPort) : c.direct;
    EXPECT_EQ(direct, expected);
    if (askCurl) {
      EXPECT_EQ(expected, c.direct) << "curl " << linkedLibcurl() << " differs from the table";
    }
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

// A configuration script's answer, as Windows hands it over: the proxies in the order they are
// tried, DIRECT ending the list.
TEST(ProxyRulesTest, AScriptsAnswerIsAListOfChoices) {
  const struct {
    const char* list;
    std::vector<std::string> choices;
  } cases[] = {
      {"a:3199;b:3128", {"a:3199", "b:3128"}},
      {"a:3199; b:3128 ;DIRECT", {"a:3199", "b:3128", ""}},
      {"a:3199 direct b:3128", {"a:3199", ""}},
      {"DIRECT", {""}},
      {"https=a:3199;http=b:80;c:8080", {"a:3199", "c:8080"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choicesFromWindowsList(c.list, "https"), c.choices) << c.list;
  }
}

// Windows reaches a proxy written without a port on port 80, and writes none with a scheme.
TEST(ProxyRulesTest, AWindowsEntryIsAnHttpProxyOnPort80UnlessItSaysOtherwise) {
  const struct {
    const char* entry;
    const char* shown;
  } cases[] = {
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"proxy.corp", "proxy.corp:80"},
      {"[::1]", "[::1]:80"},
      {"http://proxy.corp", "proxy.corp:80"},
      {"ftp.corp:3128", "ftp.corp:3128"},  // libcurl would guess ftp from the name alone
  };
  for (const auto& c : cases) {
    const ProxySetting setting = readProxySetting(fromWindowsEntry(c.entry));
    EXPECT_TRUE(setting.readable) << c.entry;
    EXPECT_EQ(setting.shown, c.shown) << c.entry;
    EXPECT_EQ(setting.kind, ProxyKind::kHttp) << c.entry;
  }
}

// A proxy setting is read as libcurl reads it; what libcurl would refuse cannot be read, and
// then names no host it cannot find. The address libcurl is given never carries the login.
TEST(ProxyRulesTest, AProxySettingIsReadAsLibcurlReadsIt) {
  const struct {
    const char* setting;
    bool readable;
    const char* shown;
    ProxyKind kind;
    const char* user;
    const char* password;
    std::vector<std::string> secrets;
  } cases[] = {
      {"http://pl%40yer:p%40ss%3Aw0rd%25@127.0.0.1:3128",
       true,
       "127.0.0.1:3128",
       ProxyKind::kHttp,
       "pl@yer",
       "p@ss:w0rd%",
       {"p%40ss%3Aw0rd%25", "p@ss:w0rd%"}},
      {"player:s3cret@proxy.corp:8080",
       true,
       "proxy.corp:8080",
       ProxyKind::kHttp,
       "player",
       "s3cret",
       {"s3cret"}},
      {"https://proxy.corp", true, "proxy.corp:443", ProxyKind::kHttps, "", "", {}},
      {"socks5h://u:p@proxy.corp", true, "proxy.corp:1080", ProxyKind::kSocks, "u", "p", {"p"}},
      {"SOCKS4A://proxy.corp:1081", true, "proxy.corp:1081", ProxyKind::kSocks, "", "", {}},
      {"socks://proxy.corp", true, "proxy.corp:1080", ProxyKind::kSocks, "", "", {}},
      {"http://[::1]:3128", true, "[::1]:3128", ProxyKind::kHttp, "", "", {}},
      {"http://pl%40yer:p%40ss%3Aw0rd%25@127.0.0.1:99999", false, "", ProxyKind::kHttp, "", "", {}},
      {"htpp://user:s3cret@proxy.corp:3128",
       false,
       "proxy.corp:3128",
       ProxyKind::kHttp,
       "",
       "",
       {}},
      {"ftp.corp:3128", false, "ftp.corp:3128", ProxyKind::kHttp, "", "", {}},
      {"http://user:s3cret@:3128", false, "", ProxyKind::kHttp, "", "", {}},
      {"http://proxy corp:3128", false, "", ProxyKind::kHttp, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const ProxySetting setting = readProxySetting(c.setting);
    EXPECT_EQ(setting.readable, c.readable) << setting.problem;
    EXPECT_EQ(setting.shown, c.shown);
    if (!c.readable) {
      EXPECT_FALSE(setting.problem.empty());
      EXPECT_EQ(setting.problem.find("s3cret"), std::string::npos) << setting.problem;
      EXPECT_EQ(setting.problem.find("ss%3A"), std::string::npos) << setting.problem;
      continue;
    }
    EXPECT_EQ(setting.kind, c.kind);
    EXPECT_EQ(setting.user, c.user);
    EXPECT_EQ(setting.password, c.password);
    EXPECT_EQ(setting.secrets, c.secrets);
    EXPECT_EQ(setting.address.find('@'), std::string::npos) << setting.address;
    EXPECT_EQ(readProxySetting(setting.address).shown, setting.shown) << setting.address;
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
