// The resources the Windows programs must carry, read from the resource table of each .exe: the
// checks of check_resources (the program) and of its test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollivane::windows {

using Bytes = std::vector<std::uint8_t>;

// A program to check: its path, whose file name must be one of ours (release-updater.exe,
// edge-updater.exe), and its bytes.
struct ProgramFile {
  std::string path;
  Bytes bytes;
};

// Checks that each of `programs` carries
// - the icon group "MAINICON" with exactly one picture of 64x64 pixels at 32 bits per pixel, and
//   no two programs the same picture;
// - version details (VERSIONINFO 1) for `version` (e.g. 1.1.0), in the fixed part and in the
//   Russian Unicode strings, with the program's own Russian description and its file name;
// - an application manifest (RT_MANIFEST 1) for the same version that asks to run as the invoker,
//   lists Windows 7, 8, 8.1 and 10/11, and makes the program aware of long paths.
// Returns the first fault as "PATH: what is wrong", or an empty text when every program passes.
std::string checkPrograms(const std::vector<ProgramFile>& programs, const std::string& version);

}  // namespace tollivane::windows
