// Removing the part files that runs which are over left beside the target, on Linux and other
// POSIX systems. A run that ends normally leaves none; one ended by SIGKILL or a power cut may,
// where the system could not give its file no name.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "updater/paths.h"
#include "updater/platform/part_file.h"

namespace tollivane::platform {
namespace {

// How old, in seconds, a part file named the earlier way must be to belong to a run that is over.
constexpr time_t kOldPartFileAge = 10 * 60;

}  // namespace

void removeStalePartFiles(const std::string& target) {
  const std::string folder = folderToOpen(target);
  const std::size_t slash = target.find_last_of('/');
  const std::string prefix =
      partFilePrefix(slash == std::string::npos ? target : target.substr(slash + 1));
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    bool stale = false;
    const std::size_t dash = rest.find('-');
    if (dash != std::string::npos && dash > 0 && rest.find_first_not_of("0123456789") == dash) {
      // "<process id>-<random>": stale once that process is gone.
      const long pid = std::strtol(rest.c_str(), nullptr, 10);
      stale = pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    } else if (rest.size() == 6 && rest.find('-') == std::string::npos) {
      // Earlier updaters named their file "<random>" only. A run that is still going writes at
      // least every minute or gives up, so an old enough one is over.
      stale = now - info.st_mtime > kOldPartFileAge;
    }
    if (stale) ::unlink(path.c_str());
  }
  closedir(listing);
}

}  // namespace tollivane::platform
