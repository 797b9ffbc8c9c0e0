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

}  // namespace tollivane
