// A server whose certificate, from the trusted chain, is outside its validity period: the failure
// is final, names the computer's time, and leaves the old file as it was, whether the server is
// reached direct or through a proxy's tunnel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "tests/support/connect_proxy.h"
#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"
#include "tests/support/transfer_fixture.h"
#include "updater/transfer.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::certificates;
using ::tollivane::testing::ConnectProxy;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::RecordingRetries;

class SecureChannelTest : public ::tollivane::testing::TransferFixture {};

TEST_F(SecureChannelTest, ACertificateOutsideItsValidityPeriodIsToldWithTheComputersTime) {
  const struct {
    const char* name;
    std::string chain, key;
    bool viaProxy;
  } cases[] = {
      {"expired", certificates().expiredChain, certificates().expiredKey, false},
      {"not yet valid", certificates().notYetValidChain, certificates().notYetValidKey, false},
      {"expired, through a proxy", certificates().expiredChain, certificates().expiredKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer dated(c.chain, c.key);
    dated.on("/dated", Answer::file("must not arrive"));
    ConnectProxy proxy(dated.port());
    if (c.viaProxy) setenv("https_proxy", proxy.address().c_str(), 1);
    RecordingRetries retries;
    settings_.retries = &retries;
    const std::time_t before = std::time(nullptr);

    const TransferResult result =
        runTransfer(createTransfer(), dated.url("/dated"), target_, settings_);

    unsetenv("https_proxy");
    EXPECT_EQ(result.status, TransferStatus::kCertificateOutOfDate) << result.detail;
    EXPECT_GE(result.computerTime, before);
    EXPECT_LE(result.computerTime, std::time(nullptr));
    EXPECT_EQ(result.proxy.source, ProxySource::kNone) << "the server's certificate";
    EXPECT_TRUE(retries.notices.empty());
    EXPECT_EQ(dated.requests(), 0);
    EXPECT_EQ(proxy.log().size(), c.viaProxy ? 1u : 0u);
    expectTargetUntouched();
  }
}

}  // namespace
}  // namespace tollivane
