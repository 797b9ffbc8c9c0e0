// What an ending program removes: the files armed in the table, and nothing else.
#include "updater/platform/pending_removals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "updater/platform/console.h"

namespace tollivane {
namespace {

using platform::PendingRemoval;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::ScratchFolder;
using ::tollivane::testing::writeFile;

// Runs `work` in a child that has the console's handlers, as the programs have them, and then
// ends by `signalNumber`. Returns the child's wait status.
int runAndEndBy(int signalNumber, const std::function<void()>& work) {
  const pid_t child = fork();
  if (child == 0) {
    // The console's streams are the child's standard ones; nothing is written to them here.
    platform::openConsole();
    work();
    raise(signalNumber);
    _exit(0);  // the signal did not end the program: the parent sees status 0
  }
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

TEST(PendingRemovalTest, AnEndingSignalRemovesExactlyTheArmedFiles) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const ScratchFolder folder;
    for (const char* name : {"armed", "disarmed", "re-armed", "released", "first-name"}) {
      writeFile(folder / name, name);
    }

    const int status = runAndEndBy(signalNumber, [&folder] {
      static PendingRemoval armed, disarmed, reArmed;
      armed.arm(folder / "armed");
      disarmed.arm(folder / "disarmed");
      disarmed.disarm();
      // A new name takes the place of the first, as a part file named at commit does.
      reArmed.arm(folder / "first-name");
      reArmed.arm(folder / "re-armed");
      PendingRemoval released;
      released.arm(folder / "released");
    });

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
    EXPECT_EQ(listFolder(folder.path()),
              (std::vector<std::string>{"disarmed", "first-name", "released"}));
  }
}

TEST(PendingRemovalTest, RefusesWhatItCannotHoldAndReusesWhatIsGivenBack) {
  PendingRemoval tooLong;
  EXPECT_FALSE(tooLong.arm(std::string(64 * 1024, 'x')));
  EXPECT_TRUE(tooLong.arm("/a/path/that/fits"));

  // The table is small and fixed: once full it says so, and a slot given back serves again.
  std::list<PendingRemoval> held;
  while (held.emplace_back().arm("/part-" + std::to_string(held.size()))) {
    ASSERT_LT(held.size(), 1000u) << "the table never fills";
  }
  held.pop_back();
  held.pop_front();
  EXPECT_TRUE(held.emplace_back().arm("/one-more"));
}

}  // namespace
}  // namespace tollivane
