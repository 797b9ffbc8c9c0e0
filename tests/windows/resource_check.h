// The resources the Windows programs must carry, read from the resource table of each .exe: the
// checks of check_resources (the program) and of its test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollivane::windows {

using Bytes = std::vector<std::uint8_t>;

// A program to check: its path, whose file name must be one of `listed`, and its bytes.
struct ProgramFile {
  std::string path;
  Bytes bytes;
};

// A program as programs/programs.txt lists it: its file name (with ".exe") and the description
// its version details must carry, in UTF-8.
struct ListedProgram {
  std::string file;
  std::string description;
};

// Reads the list of programs at `path` (programs/programs.txt): a program's name and description
// on each line, lines that begin with "#" left out. Returns nothing when the file cannot be read
// or a line names no program.
std::vector<ListedProgram> readProgramList(const std::string& path);

// Checks that each of `programs` carries
// - the icon group "MAINICON" with exactly one picture of 64x64 pixels at 32 bits per pixel, and
//   no two programs the same picture;
// - version details (VERSIONINFO 1) for `version` (e.g. 1.1.0), in the fixed part and in the
//   Russian Unicode strings, with its own description from `listed` and its file name;
// - an application manifest (RT_MANIFEST 1) for the same version that asks to run as the invoker,
//   lists Windows 7, 8, 8.1 and 10/11, and makes the program aware of long paths.
// Returns the first fault as "PATH: what is wrong", or an empty text when every program passes.
std::string checkPrograms(const std::vector<ProgramFile>& programs,
                          const std::vector<ListedProgram>& listed, const std::string& version);

}  // namespace tollivane::windows
