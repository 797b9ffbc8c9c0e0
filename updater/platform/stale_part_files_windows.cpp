// Removing the part files that runs which are over left beside the target, on Windows. A run that
// ends normally leaves none; one that was ended from outside (the Task Manager, a power cut) may.
// Each name carries the id of the process that made it, so a file is stale once that process is
// over.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "updater/paths.h"
#include "updater/platform/part_file.h"

namespace tollivane::platform {
namespace {

// Whether the process `id` is still running. A process that cannot be asked is taken as
// running, so that its files are left alone.
bool isRunning(unsigned long id) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD exitCode = 0;
  const bool running = !GetExitCodeProcess(process, &exitCode) || exitCode == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace

void removeStalePartFiles(const std::string& target) {
  const std::string folder = folderOf(target);
  const std::string prefix = partFilePrefix(target.substr(folder.empty() ? 0 : folder.size() + 1));
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA((partFilePrefix(target) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::string name = found.cFileName;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // "<process id in hex>-<time>-<attempt>": stale once that process is over.
    char* end = nullptr;
    const unsigned long id = std::strtoul(name.c_str() + prefix.size(), &end, 16);
    if (end == name.c_str() + prefix.size() || *end != '-' || isRunning(id)) continue;
    DeleteFileA((folder.empty() ? name : folder + "\\" + name).c_str());
  } while (FindNextFileA(search, &found));
  FindClose(search);
}

}  // namespace tollivane::platform
