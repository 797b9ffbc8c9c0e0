// Downloads through the player's proxy: the stand-in CONNECT proxy on loopback between the
// transfer and the tests' HTTPS server, set in the environment as libcurl reads it, or decided
// per host as the Windows settings are.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"
#include "tests/support/transfer_fixture.h"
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

}  // namespace
}  // namespace tollivane
