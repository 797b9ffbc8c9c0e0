// A transfer into a scratch folder that holds an old game file, against the tests' loopback
// HTTPS server, with the retry rules kept and only their waits made short.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"
#include "updater/transfer.h"

namespace tollivane::testing {

inline const std::string kOldGame =
    "the old game file that works, and is longer than any new body\n";

// Writes down each retry notice, to see what the player would have been told.
class RecordingRetries final : public RetryListener {
 public:
  void onRetry(const RetryNotice& notice) override { notices.push_back(notice); }
  std::vector<RetryNotice> notices;
};

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.caBundle = certificates().caBundle;
    settings_.stallSeconds = 2;
    settings_.retry.backoffUnit = std::chrono::milliseconds(10);
    folder_ = std::make_unique<ScratchFolder>();
    target_ = *folder_ / "desktop.jar";
    writeFile(target_, kOldGame);
    server().clearLog();
  }

  TransferResult fetch(const std::string& path) {
    return runTransfer(createTransfer(), server().url(path), target_, settings_);
  }

  // After a failure the old file is there, byte for byte, and nothing else is.
  void expectTargetUntouched() {
    EXPECT_EQ(readFile(target_), kOldGame);
    EXPECT_EQ(listFolder(folder_->path()), std::vector<std::string>{"desktop.jar"});
  }

  // One server for every test of the program, started on first use.
  static HttpsServer& server() {
    static HttpsServer* shared =
        new HttpsServer(certificates().serverChain, certificates().serverKey);
    return *shared;
  }

  TransferSettings settings_;
  std::unique_ptr<ScratchFolder> folder_;
  std::string target_;
};

}  // namespace tollivane::testing
