// Downloads through the player's proxy: the stand-in CONNECT proxy on loopback between the
// transfer and the tests' HTTPS server, set in the environment as libcurl reads it, or decided
// per host as the Windows settings are.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"
#include "tests/support/transfer_fixture.h"
#include "updater/platform/system_proxy.h"
#include "updater/proxy/proxy_routes.h"
#include "updater/transfer.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::ConnectProxy;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::RecordingRetries;
using ::tollivane::testing::writeFile;
using Speaks = ::tollivane::testing::ConnectProxy::Speaks;
using Clock = std::chrono::steady_clock;

constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                      "no_proxy",    "NO_PROXY",    "http_proxy"};

// Sets the proxy variables a test gives, and puts every one of them back as it was afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kVariables) {
      if (const char* value = getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

class ProxyTest : public ::tollivane::testing::TransferFixture {
 protected:
  HttpsServer& server_ = server();
  std::string connectLine() const { return "CONNECT 127.0.0.1:" + std::to_string(server_.port()); }

  // After a failure that names `proxy`: nothing of `secrets` in what the player may read, and
  // the old file as it was.
  void expectNamedFailure(const TransferResult& result, const std::string& proxy,
                          const std::vector<std::string>& secrets = {}) {
    EXPECT_EQ(result.proxy.address, proxy);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(result.detail.find(secret), std::string::npos) << result.detail;
    }
    expectTargetUntouched();
  }
};

// A port on loopback where nothing listens.
std::uint16_t closedPort() {
  ConnectProxy gone(1);
  return gone.port();
}

std::string onLoopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Windows' settings as the platform hands them over, for the tests: a manual proxy and its bypass
// list, and what a configuration script answers, if one is set.
class WindowsSettings final : public platform::SystemProxySettings {
 public:
  WindowsSettings(std::string manual, std::optional<std::string> script = std::nullopt)
      : manual_(std::move(manual)), script_(std::move(script)) {}
  const std::string& manualProxies() const override { return manual_; }
  const std::string& manualBypass() const override { return bypass_; }
  std::optional<platform::AutomaticAnswer> askAutomatic(const std::string&) override {
    if (!script_) return std::nullopt;
    platform::AutomaticAnswer answer;
    answer.direct = script_->empty();
    answer.proxies = *script_;
    return answer;
  }

 private:
  std::string manual_;
  std::string bypass_;
  std::optional<std::string> script_;
};

// Every variable libcurl reads for https is followed, the lower-case one first; an empty one
// counts as not set, and no_proxy sends the hosts it covers direct.
TEST_F(ProxyTest, TheEnvironmentsProxyIsFollowedAsLibcurlReadsIt) {
  const std::string build = randomBytes(700 * 1024, 61);
  server_.on("/env/build", Answer::file(build));
  ConnectProxy proxy(server_.port());
  ConnectProxy other(server_.port());
  const struct {
    std::map<std::string, std::string> variables;
    const ConnectProxy* used;  // null: direct
  } cases[] = {
      {{{"https_proxy", proxy.address()}}, &proxy},
      {{{"HTTPS_PROXY", proxy.address()}}, &proxy},
      {{{"https_proxy", proxy.address()}, {"HTTPS_PROXY", other.address()}}, &proxy},
      {{{"all_proxy", proxy.address()}}, &proxy},
      {{{"ALL_PROXY", proxy.address()}}, &proxy},
      {{{"https_proxy", proxy.address()}, {"all_proxy", other.address()}}, &proxy},
      {{{"http_proxy", other.address()}}, nullptr},  // for http only
      {{{"https_proxy", ""}, {"all_proxy", other.address()}}, &other},
      {{{"https_proxy", proxy.address()}, {"no_proxy", "127.0.0.1"}}, nullptr},
      {{{"https_proxy", proxy.address()}, {"NO_PROXY", "*"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables.begin()->first + "=" + c.variables.begin()->second + ", " +
                 std::to_string(c.variables.size()) + " set");
    const std::size_t before = proxy.log().size(), otherBefore = other.log().size();
    Environment environment(c.variables);

    const TransferResult result = fetch("/env/build");

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(readFile(target_) == build);
    EXPECT_EQ(proxy.log().size(), before + (c.used == &proxy));
    EXPECT_EQ(other.log().size(), otherBefore + (c.used == &other));
    if (c.used != nullptr) {
      EXPECT_EQ(c.used->log().back(), connectLine());
    }
  }
}

// A proxy that refuses the tunnel, asks for a login or cannot be reached is reported as the
// proxy's failure, with where it was set and never its password; only the unreachable one is
// tried again.
TEST_F(ProxyTest, TheProxysFailuresAreItsOwn) {
  server_.on("/env/refused", Answer::file("never sent"));
  ConnectProxy wantsLogin(server_.port(), 407);
  ConnectProxy forbids(server_.port(), 403);
  std::uint16_t closedPort = 0;
  {
    ConnectProxy gone(server_.port());
    closedPort = gone.port();
  }
  const std::string nowhere = "http://player:s3cret@127.0.0.1:" + std::to_string(closedPort);
  const struct {
    const char* variable;
    std::string proxy;
    const ConnectProxy* server;
    TransferStatus status;
    long httpStatus;
    std::size_t retries;
  } cases[] = {
      {"https_proxy", wantsLogin.address(), &wantsLogin, TransferStatus::kProxyWantsLogin, 407, 0},
      {"ALL_PROXY", forbids.address(), &forbids, TransferStatus::kProxyFailed, 403, 0},
      {"HTTPS_PROXY", nowhere, nullptr, TransferStatus::kProxyFailed, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Environment environment({{c.variable, c.proxy}});
    RecordingRetries retries;
    settings_.retries = &retries;
    const std::size_t before = c.server != nullptr ? c.server->log().size() : 0;

    const TransferResult result = fetch("/env/refused");

    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_EQ(result.httpStatus, c.httpStatus);
    EXPECT_EQ(result.proxy.source, ProxySource::kEnvironment);
    EXPECT_EQ(result.proxy.variable, c.variable);
    EXPECT_EQ(result.proxy.address,
              "127.0.0.1:" + std::to_string(c.server != nullptr ? c.server->port() : closedPort));
    EXPECT_EQ(result.detail.find("s3cret"), std::string::npos) << result.detail;
    ASSERT_EQ(retries.notices.size(), c.retries);
    for (const RetryNotice& notice : retries.notices) {
      EXPECT_EQ(notice.cause, RetryCause::kNoProxy);
      EXPECT_EQ(notice.proxy, "127.0.0.1:" + std::to_string(closedPort));
    }
    if (c.server != nullptr) {
      ASSERT_EQ(c.server->log().size(), before + 1) << "a refusal is final";
      EXPECT_EQ(c.server->log().back(), connectLine());
    }
    expectTargetUntouched();
  }
}

// Where the updater decides itself (Windows' settings), each host is decided on its own, once a
// run: a redirection to a host behind another proxy goes on through that proxy, for the whole
// file and for each part of it.
TEST_F(ProxyTest, EachHostGoesThroughItsOwnProxyDecidedOncePerRun) {
  const std::string build = randomBytes(12 * 1024 * 1024, 62);
  Answer asset = Answer::rangedFile(build, "\"v62\"");
  asset.bytesPerSecond = 4 * 1024 * 1024;
  const std::string assetAddress =
      "https://localhost:" + std::to_string(server_.port()) + "/asset/62?sig=1";
  server_.on("/release/62", Answer::redirect(302, assetAddress));
  server_.on("/asset/62?sig=1", asset);
  ConnectProxy proxy(server_.port());
  std::map<std::string, int> asked;
  settings_.proxies = std::make_shared<ProxyRoutes>(
      [&](const std::string& address) {
        ++asked[address];
        return address.find("localhost") != std::string::npos
                   ? "127.0.0.1:" + std::to_string(proxy.port())
                   : std::string();
      },
      ProxySource::kWindowsSettings);

  const TransferResult result = fetch("/release/62");

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(readFile(target_) == build);
  const std::map<std::string, int> once = {{"https://127.0.0.1/", 1}, {"https://localhost/", 1}};
  EXPECT_EQ(asked, once);
  // The release address went direct, every request for the asset through the proxy.
  const std::size_t assetRequests = server_.requestsFor("/asset/62?sig=1").size();
  EXPECT_GE(assetRequests, 2u) << "the build came over several connections";
  const std::vector<std::string> log = proxy.log();
  EXPECT_EQ(log.size(), assetRequests);
  for (const std::string& line : log) {
    EXPECT_EQ(line, "CONNECT localhost:" + std::to_string(server_.port()));
  }
}

// A proxy set in Windows that asks for a login is reported as one set there.
TEST_F(ProxyTest, AFailureOfTheSystemsProxySaysSo) {
  server_.on("/system/refused", Answer::file("never sent"));
  ConnectProxy wantsLogin(server_.port(), 407);
  settings_.proxies = std::make_shared<ProxyRoutes>(
      [&](const std::string&) { return "127.0.0.1:" + std::to_string(wantsLogin.port()); },
      ProxySource::kWindowsSettings);

  const TransferResult result = fetch("/system/refused");

  EXPECT_EQ(result.status, TransferStatus::kProxyWantsLogin) << result.detail;
  EXPECT_EQ(result.proxy.source, ProxySource::kWindowsSettings);
  EXPECT_EQ(result.proxy.address, "127.0.0.1:" + std::to_string(wantsLogin.port()));
  expectTargetUntouched();
}

// A proxy setting that cannot be read ends the run at once, before anything is sent: named by
// host and port where a host can be found in it, with where it was set, and never with its
// password in any form.
TEST_F(ProxyTest, ASettingThatCannotBeReadEndsTheRunBeforeAnythingIsSent) {
  server_.on("/unreadable", Answer::file("never sent"));
  ConnectProxy proxy(server_.port());
  const std::string port = std::to_string(proxy.port());
  const std::vector<std::string> secrets = {"s3cret", "p%40ss%3Aw0rd%25", "p@ss:w0rd%", "pl%40yer",
                                            "pl@yer"};
  const struct {
    const char* variable;
    std::string proxy;
    std::string shown;
  } cases[] = {
      {"https_proxy", "http://pl%40yer:p%40ss%3Aw0rd%25@127.0.0.1:99999", ""},
      {"ALL_PROXY", "htpp://user:s3cret@127.0.0.1:" + port, "127.0.0.1:" + port},
      {"HTTPS_PROXY", "http://user:s3cret@:" + port, ""},
      {"all_proxy", "ftp.example:" + port, "ftp.example:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    Environment environment({{c.variable, c.proxy}});
    RecordingRetries retries;
    settings_.retries = &retries;
    const auto began = Clock::now();

    const TransferResult result = fetch("/unreadable");

    EXPECT_EQ(result.status, TransferStatus::kProxySettingUnreadable) << result.detail;
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(result.proxy.source, ProxySource::kEnvironment);
    EXPECT_EQ(result.proxy.variable, c.variable);
    EXPECT_FALSE(result.detail.empty());
    expectNamedFailure(result, c.shown, secrets);
    EXPECT_TRUE(retries.notices.empty());
  }
  // Windows' manual proxy that cannot be read is its settings' mistake.
  settings_.proxies = ProxyRoutes::fromSystemSettings(
      std::make_shared<WindowsSettings>("https=127.0.0.1:99999;http=127.0.0.1:80"));
  const TransferResult result = fetch("/unreadable");
  EXPECT_EQ(result.status, TransferStatus::kProxySettingUnreadable) << result.detail;
  EXPECT_EQ(result.proxy.source, ProxySource::kWindowsSettings);
  expectNamedFailure(result, "");
  EXPECT_TRUE(server_.requestLog().empty());
  EXPECT_TRUE(proxy.log().empty());
}

// The login a proxy setting carries reaches the proxy, decoded, though libcurl is never given it
// inside the proxy's address.
TEST_F(ProxyTest, TheLoginReachesTheProxyApartFromItsAddress) {
  const std::string build = randomBytes(300 * 1024, 63);
  server_.on("/login/build", Answer::file(build));
  ConnectProxy proxy(server_.port());
  Environment environment({{"https_proxy", "http://pl%40yer:p%40ss%3Aw0rd%25@127.0.0.1:" +
                                               std::to_string(proxy.port())}});

  const TransferResult result = fetch("/login/build");

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(readFile(target_) == build);
  EXPECT_EQ(proxy.basicLogins(), std::vector<std::string>{"pl@yer:p@ss:w0rd%"});
}

// Whatever stands at the proxy's address, a failure before the tunnel is up is the proxy's,
// named with where it was set: TLS to an https:// address, a SOCKS refusal, an address of the
// wrong kind. Only what may pass is tried again, each retry naming the proxy. SOCKS itself works.
TEST_F(ProxyTest, EveryFailureOnTheWayToTheProxyIsTheProxys) {
  const std::string build = randomBytes(200 * 1024, 64);
  server_.on("/kinds/build", Answer::file(build));
  settings_.connectSeconds = 1;
  ConnectProxy http(server_.port());
  ConnectProxy socks(server_.port(), Speaks::kSocks5);
  ConnectProxy socksRefusing(server_.port(), Speaks::kSocks5, 2);
  const struct {
    const char* name;
    std::string proxy;
    const ConnectProxy* at;
    TransferStatus status;
    bool retried;
  } cases[] = {
      {"a working SOCKS 5 proxy", "socks5h://127.0.0.1:" + std::to_string(socks.port()), &socks,
       TransferStatus::kDownloaded, false},
      {"TLS to a plain proxy", "https://127.0.0.1:" + std::to_string(http.port()), &http,
       TransferStatus::kProxySecureChannelFailed, false},
      {"a SOCKS refusal", "socks5h://127.0.0.1:" + std::to_string(socksRefusing.port()),
       &socksRefusing, TransferStatus::kProxyFailed, false},
      {"SOCKS to a plain proxy", "socks5h://127.0.0.1:" + std::to_string(http.port()), &http,
       TransferStatus::kProxyFailed, false},
      {"CONNECT to a SOCKS proxy", "http://127.0.0.1:" + std::to_string(socks.port()), &socks,
       TransferStatus::kProxyFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment({{"all_proxy", c.proxy}});
    RecordingRetries retries;
    settings_.retries = &retries;
    const std::size_t asked = c.at->log().size();

    const TransferResult result = fetch("/kinds/build");

    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_GT(c.at->log().size(), asked) << "the proxy was asked";
    if (c.status == TransferStatus::kDownloaded) {
      EXPECT_TRUE(readFile(target_) == build);
      EXPECT_EQ(c.at->log().back(), "SOCKS5 127.0.0.1:" + std::to_string(server_.port()));
      writeFile(target_, ::tollivane::testing::kOldGame);
      continue;
    }
    EXPECT_EQ(result.proxy.source, ProxySource::kEnvironment);
    EXPECT_EQ(result.proxy.variable, "all_proxy");
    expectNamedFailure(result, onLoopback(c.at->port()));
    EXPECT_EQ(!retries.notices.empty(), c.retried);
    for (const RetryNotice& notice : retries.notices) {
      EXPECT_EQ(notice.cause, RetryCause::kNoProxy);
      EXPECT_EQ(notice.proxy, onLoopback(c.at->port()));
    }
  }
}

// A proxy that takes the CONNECT and never answers is given up at the set-up limit, not the stall
// limit, and every retry names the proxy.
TEST_F(ProxyTest, ACONNECTNeverAnsweredIsGivenUpAtTheSetUpLimit) {
  server_.on("/silent/build", Answer::file("never sent"));
  settings_.stallSeconds = 30;
  settings_.connectSeconds = 1;
  ConnectProxy silent(server_.port(), Speaks::kNeverAnswers);
  Environment environment({{"https_proxy", silent.address()}});
  RecordingRetries retries;
  settings_.retries = &retries;
  const auto began = Clock::now();

  const TransferResult result = fetch("/silent/build");

  EXPECT_LT(Clock::now() - began, std::chrono::seconds(settings_.stallSeconds));
  EXPECT_EQ(result.status, TransferStatus::kProxyFailed) << result.detail;
  EXPECT_EQ(result.proxy.source, ProxySource::kEnvironment);
  expectNamedFailure(result, onLoopback(silent.port()));
  EXPECT_EQ(silent.log().size(), 1 + retries.notices.size());
  ASSERT_EQ(retries.notices.size(), 2u) << "a stall is tried twice more";
  for (const RetryNotice& notice : retries.notices) {
    EXPECT_EQ(notice.cause, RetryCause::kNoProxy);
    EXPECT_EQ(notice.proxy, onLoopback(silent.port()));
  }
  EXPECT_TRUE(server_.requestLog().empty());
}

// The proxy answers the release host's CONNECT and never the asset host's: the failure is the
// proxy's, told as such, though the first tunnel was up and a request went through it.
TEST_F(ProxyTest, ASecondHostsCONNECTNeverAnsweredIsTheProxys) {
  server_.on(
      "/release/66",
      Answer::redirect(302, "https://localhost:" + std::to_string(server_.port()) + "/asset/66"));
  server_.on("/asset/66", Answer::file("never sent"));
  settings_.stallSeconds = 30;
  settings_.connectSeconds = 1;
  ConnectProxy proxy(server_.port());
  proxy.neverAnswer("localhost:" + std::to_string(server_.port()));
  Environment environment({{"https_proxy", proxy.address()}});
  RecordingRetries retries;
  settings_.retries = &retries;

  const TransferResult result = fetch("/release/66");

  EXPECT_EQ(result.status, TransferStatus::kProxyFailed) << result.detail;
  expectNamedFailure(result, onLoopback(proxy.port()));
  ASSERT_FALSE(retries.notices.empty());
  for (const RetryNotice& notice : retries.notices) {
    EXPECT_EQ(notice.cause, RetryCause::kNoProxy);
  }
  EXPECT_TRUE(server_.requestsFor("/asset/66").empty());
  EXPECT_EQ(server_.requestsFor("/release/66").size(), 1 + retries.notices.size());
}

// Through a tunnel that is up, the host's failures stay the host's: a certificate nobody trusts
// is the server's, not the proxy's.
TEST_F(ProxyTest, AFailureAfterTheTunnelIsUpStaysTheServers) {
  HttpsServer untrusted(::tollivane::testing::certificates().untrustedChain,
                        ::tollivane::testing::certificates().untrustedKey);
  untrusted.on("/untrusted", Answer::file("never trusted"));
  ConnectProxy proxy(untrusted.port());
  Environment environment({{"https_proxy", proxy.address()}});

  const TransferResult result =
      runTransfer(createTransfer(), untrusted.url("/untrusted"), target_, settings_);

  EXPECT_EQ(result.status, TransferStatus::kSecureChannelFailed) << result.detail;
  EXPECT_EQ(result.proxy.source, ProxySource::kNone);
  EXPECT_EQ(proxy.log().size(), 1u);
  expectTargetUntouched();
}

// A configuration script's list is tried in order for a host whose proxy cannot be reached, at
// once and with no retry told, and the choice holds for the rest of the run: every request for
// the build, over several connections, goes through the proxy that worked. DIRECT at the end of
// the list is a direct connection; a list whose proxies all fail ends naming the last.
TEST_F(ProxyTest, AScriptsNextProxyIsTakenWhenOneCannotBeReached) {
  const std::string build = randomBytes(12 * 1024 * 1024, 65);
  Answer asset = Answer::rangedFile(build, "\"v65\"");
  asset.bytesPerSecond = 4 * 1024 * 1024;
  server_.on("/script/65", asset);
  ConnectProxy present(server_.port());
  const std::string absent = onLoopback(closedPort());
  const std::string alsoAbsent = onLoopback(closedPort());
  const struct {
    const char* name;
    std::string list;
    const ConnectProxy* through;  // null: direct, or none that works
    TransferStatus status;
  } cases[] = {
      {"the second proxy", absent + "; " + onLoopback(present.port()) + "; DIRECT", &present,
       TransferStatus::kDownloaded},
      {"direct after the proxy", absent + ";DIRECT", nullptr, TransferStatus::kDownloaded},
      {"no proxy that works", absent + ";" + alsoAbsent, nullptr, TransferStatus::kProxyFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, int> asked;
    settings_.proxies = std::make_shared<ProxyRoutes>(
        [&](const std::string& address) {
          ++asked[address];
          return c.list;
        },
        ProxySource::kWindowsSettings);
    RecordingRetries retries;
    settings_.retries = &retries;
    server_.clearLog();
    const std::size_t before = present.log().size();

    const TransferResult result = fetch("/script/65");

    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_EQ(asked, (std::map<std::string, int>{{"https://127.0.0.1/", 1}}));
    if (c.status != TransferStatus::kDownloaded) {
      expectNamedFailure(result, alsoAbsent);
      ASSERT_FALSE(retries.notices.empty());
      for (const RetryNotice& notice : retries.notices) EXPECT_EQ(notice.proxy, alsoAbsent);
      continue;
    }
    EXPECT_TRUE(readFile(target_) == build);
    EXPECT_TRUE(retries.notices.empty());
    const std::size_t requests = server_.requestsFor("/script/65").size();
    EXPECT_GE(requests, 2u) << "the build came over several connections";
    EXPECT_EQ(present.log().size() - before, c.through != nullptr ? requests : 0);
    writeFile(target_, ::tollivane::testing::kOldGame);
  }
}

}  // namespace
}  // namespace tollivane
