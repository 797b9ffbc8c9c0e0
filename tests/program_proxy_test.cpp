// The programs behind a proxy at its edges, as a player meets them: a setting that cannot be
// read, a proxy of another kind at the address, a SOCKS refusal, a CONNECT never answered. Each
// is told as the proxy's, with where it was set, and no form of a password ever reaches the
// program's output or its errors. Natively and under Wine alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/program_runner.h"
#include "tests/support/connect_proxy.h"

namespace tollivane {
namespace {

using ::tollivane::testing::ConnectProxy;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::readFile;
using ::tollivane::testing::writeFile;
using Speaks = ::tollivane::testing::ConnectProxy::Speaks;

const std::string kUnchanged = "Имеющийся файл не изменён.\n";

// The variable's name as the program reports it: under Wine, Windows' environment ignores case
// and the lower-case name it looks up first is the one found.
std::string reported(std::string variable) {
  if (underWine()) std::transform(variable.begin(), variable.end(), variable.begin(), ::tolower);
  return variable;
}

std::string fromVariable(const std::string& variable) {
  return "Прокси-сервер задан переменной окружения " + reported(variable) + ".\n";
}

// Behind a proxy set in `variable` as `value`, with the program's errors written to `errors`.
std::function<void()> behindWithErrorsIn(const std::string& variable, const std::string& value,
                                         const std::string& errors) {
  const std::function<void()> behind = behindAProxy({variable, value});
  return [behind, errors] {
    behind();
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(124);
  };
}

class ProgramProxyTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    mkdir((folder_ / "jre").c_str(), 0755);
    writeFile(folder_ / "jre/desktop.jar", "the build that works");
  }
  void expectGameUnchanged() {
    EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  }
};

// A proxy setting that cannot be read (a port out of range, a misspelt scheme, no host) ends the
// run at once as a mistake in the setting: named by host and port where one can be read, never
// with the login in any form, percent-encoded or decoded, in what the program writes anywhere.
TEST_F(ProgramProxyTest, ASettingThatCannotBeReadIsTheSettingsMistake) {
  ConnectProxy proxy(443);
  const std::string port = std::to_string(proxy.port());
  const std::vector<std::string> secrets = {"p%40ss%3Aw0rd%25", "p@ss:w0rd%", "pl%40yer",
                                            "pl@yer",           "s3cret",     "cGxAeWVy"};
  const struct {
    const char* variable;
    std::string value;
    std::string name;
    std::string detail;
  } cases[] = {
      {"https_proxy", "http://pl%40yer:p%40ss%3Aw0rd%25@127.0.0.1:99999", "(адрес не разобран)",
       "Port number was not a decimal number between 0 and 65535"},
      {"ALL_PROXY", "htpp://pl%40yer:s3cret@127.0.0.1:" + port, "127.0.0.1:" + port,
       "unsupported proxy scheme \"htpp\""},
      {"HTTPS_PROXY", "http://pl%40yer:p%40ss%3Aw0rd%25@:" + port, "(адрес не разобран)",
       kAnyDetail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string errors = folder_ / "errors.txt";
    const auto began = std::chrono::steady_clock::now();

    const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "144\n", {},
                                    behindWithErrorsIn(c.variable, c.value, errors));

    EXPECT_TRUE(writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait +
                                              "Ошибка: настройка прокси-сервера " + c.name +
                                              " записана с ошибкой. Исправьте её.\n" +
                                              fromVariable(c.variable) +
                                              "Подробности: " + c.detail + "\n" + kUnchanged));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15))
        << "final at once, not tried again";
    const std::string written = readFile(errors);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(run.output.find(secret), std::string::npos) << secret;
      EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in: " << written;
    }
    std::remove(errors.c_str());
    expectGameUnchanged();
  }
  EXPECT_TRUE(proxy.log().empty()) << "nothing was sent";
}

// What stands at the proxy's address is not what the setting says, or refuses as SOCKS: the
// failure is the proxy's, named with where it was set, final at once, and the game stays.
TEST_F(ProgramProxyTest, AProxyOfAnotherKindOrASocksRefusalIsToldAsTheProxys) {
  ConnectProxy plain(443);
  ConnectProxy socksRefusing(443, Speaks::kSocks5, 2);
  const struct {
    const char* variable;
    std::string value;
    const ConnectProxy* at;
    std::string headline;
  } cases[] = {
      {"https_proxy", "https://player:s3cret@127.0.0.1:" + std::to_string(plain.port()), &plain,
       "Ошибка: не удалось установить защищённое соединение с прокси-сервером "},
      {"all_proxy", "socks5h://player:s3cret@127.0.0.1:" + std::to_string(socksRefusing.port()),
       &socksRefusing, "Ошибка: не удалось подключиться через прокси-сервер "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string errors = folder_ / "errors.txt";

    const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "145\n", {},
                                    behindWithErrorsIn(c.variable, c.value, errors));

    EXPECT_TRUE(writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait + c.headline +
                                              "127.0.0.1:" + std::to_string(c.at->port()) + ".\n" +
                                              fromVariable(c.variable) +
                                              "Подробности: " + kAnyDetail + "\n" + kUnchanged));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(run.output.find("s3cret"), std::string::npos);
    EXPECT_EQ(readFile(errors).find("s3cret"), std::string::npos);
    EXPECT_EQ(c.at->log().size(), 1u) << "the proxy was asked once: a failure that stays";
    std::remove(errors.c_str());
    expectGameUnchanged();
  }
}

// A proxy that takes the CONNECT and never answers is told in the retry notice as the proxy's,
// after the set-up limit (20 s), not the stall limit (60 s).
TEST_F(ProgramProxyTest, ACONNECTNeverAnsweredIsRetriedNamingTheProxy) {
  ConnectProxy silent(443, Speaks::kNeverAnswers);
  const std::string expected =
      banner("Tollivane UPDATER") + kPleaseWait +
      retryNotice("Не удалось подключиться через прокси-сервер 127.0.0.1:" +
                      std::to_string(silent.port()) + ".",
                  1, 2);
  const auto began = std::chrono::steady_clock::now();
  const Started started = startPiped(RELEASE_UPDATER, folder_.path(), "146\n", {},
                                     behindAProxy({"https_proxy", silent.address()}));
  ASSERT_GE(started.pid, 0);
  std::string output;
  const std::string wanted = written(expected);
  while (output.size() < wanted.size() &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(50)) {
    pollfd ready{started.output, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(started.output, buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  kill(started.pid, SIGKILL);
  waitpid(started.pid, nullptr, 0);
  close(started.output);

  EXPECT_EQ(output, wanted);
  EXPECT_GE(waited, std::chrono::seconds(19));
  EXPECT_LT(waited, std::chrono::seconds(40)) << "not the stall limit";
  EXPECT_EQ(silent.log(), std::vector<std::string>{"CONNECT github.com:443"});
}

}  // namespace
}  // namespace tollivane
