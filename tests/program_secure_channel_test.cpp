// The programs meeting a server whose certificate, from the trusted chain, is outside its validity
// period, as a player whose computer's clock is wrong meets the real one: the failure is final,
// the game file stays, and the player reads the date the computer believes it is and what to
// check. Natively: Wine's Schannel checks no certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/program_runner.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::certificates;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::readFile;
using ::tollivane::testing::writeFile;

// Today as this computer's time zone has it, DD.MM.YYYY.
std::string today() {
  const std::time_t now = std::time(nullptr);
  char date[40];
  std::strftime(date, sizeof date, "%d.%m.%Y", std::localtime(&now));
  return date;
}

TEST_F(ProgramTest, ACertificateOutOfDateAsksToCheckTheComputersDate) {
  if (underWine()) GTEST_SKIP() << "Wine's Schannel checks no certificate";
  mkdir((folder_ / "jre").c_str(), 0755);
  const struct {
    const char* name;
    std::string chain, key;
  } cases[] = {
      {"expired", certificates().expiredChain, certificates().expiredKey},
      {"not yet valid", certificates().notYetValidChain, certificates().notYetValidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(folder_ / "jre/desktop.jar", "the build that works");
    // The game's hosts answer with a certificate outside its validity period.
    gServer.reset();
    gServer = std::make_unique<HttpsServer>(c.chain, c.key, "127.0.0.1", 443);
    gServer->on("/Kestro/Tollivane/releases/download/v147/Tollivane.jar",
                Answer::file("must not arrive"));
    const std::string before = today();

    const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "147\n");

    const std::string after = today();
    const auto expected = [&c](const std::string& date) {
      return banner("Tollivane UPDATER") + kPleaseWait + "Ошибка: на компьютере установлена дата " +
             date +
             ", а сертификат сервера на эту дату недействителен. Проверьте дату, время и "
             "часовой пояс компьютера.\n"
             "Подробности: " +
             kAnyDetail + "\nИмеющийся файл не изменён.\n";
    };
    EXPECT_TRUE(writesExactly(run.output, expected(before)) ||
                writesExactly(run.output, expected(after)));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
    EXPECT_EQ(gServer->requests(), 0) << "no request crosses a channel that failed";
  }
  gServer.reset();
  startServer();
}

}  // namespace
}  // namespace tollivane
