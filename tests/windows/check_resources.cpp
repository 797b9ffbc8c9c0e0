// Checks the resources of the Windows programs, reading the resource table of each .exe:
//
//   check_resources VERSION PROGRAM.exe...
//
// What each program must carry is said in resource_check.h; the descriptions come from the
// source tree's programs/programs.txt. Built and run on the build machine.
// Prints one line per program; exits 1 with a message naming the program and the fault when a
// check fails, 2 on wrong usage.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/windows/resource_check.h"

int main(int argc, char** argv) {
  using tollivane::windows::ProgramFile;
  if (argc < 3) {
    std::fprintf(stderr, "usage: check_resources VERSION PROGRAM.exe...\n");
    return 2;
  }
  const std::string version = argv[1];
  std::vector<ProgramFile> programs;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "FAIL %s: cannot be read\n", argv[i]);
      return 1;
    }
    programs.push_back({argv[i], {std::istreambuf_iterator<char>(file), {}}});
  }
  const auto listed = tollivane::windows::readProgramList(PROGRAM_LIST);
  if (listed.empty()) {
    std::fprintf(stderr, "FAIL %s: cannot be read\n", PROGRAM_LIST);
    return 1;
  }
  const std::string fault = tollivane::windows::checkPrograms(programs, listed, version);
  if (!fault.empty()) {
    std::fprintf(stderr, "FAIL %s\n", fault.c_str());
    return 1;
  }
  for (const ProgramFile& program : programs) {
    std::printf(
        "ok %s: MAINICON, one picture, 64x64, 32 bits per pixel; version %s, Russian details; "
        "manifest\n",
        program.path.c_str(), version.c_str());
  }
  return 0;
}
