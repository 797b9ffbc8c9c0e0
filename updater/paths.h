// Small helpers for the paths the updater works with.
#pragma once

#include <string>

namespace tollivane {

// The folder part of `path`, as written there; empty when the path names no folder (the working
// directory).
inline std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// The last part of `path`: the file's own name.
inline std::string fileNameOf(const std::string& path) {
  return path.substr(path.find_last_of("/\\") + 1);
}

// The folder part of `path` as a name that can be opened: "." for the working directory.
inline std::string folderToOpen(const std::string& path) {
  const std::string folder = folderOf(path);
  return folder.empty() ? "." : folder;
}

// How the names of `target`'s part files begin on every system: "<target>.part-", followed by
// the id of the process that made the file and characters that tell its files apart.
inline std::string partFilePrefix(const std::string& target) { return target + ".part-"; }

}  // namespace tollivane
