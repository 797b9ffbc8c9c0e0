// Reads a file as the updater reads the installed build, for the Windows tests:
//
//   read_installed.exe FILE [REPLACEMENT]
//
// Opens FILE with the platform layer's InstalledFile, reads it whole and writes "read N bytes: "
// and its bytes. With REPLACEMENT, it then puts that file in FILE's place while FILE is still
// open, as an update's last step does, writes "replaced", and reads the open file again. Exits 1
// with a message when a step fails, 2 on wrong usage. Cross-compiled for Windows and run under
// Wine.
#include <windows.h>

#include <cstdio>
#include <string>

#include "updater/platform/installed_file.h"

namespace {

// Reads all of `file` and writes what it read. Returns whether it could.
bool readWhole(tollivane::platform::InstalledFile& file) {
  std::string bytes(file.size(), '\0');
  const int error = file.readAt(bytes.data(), bytes.size(), 0);
  if (error != 0) {
    std::fprintf(stderr, "read_installed: cannot read (error %d)\n", error);
    return false;
  }
  std::printf("read %zu bytes: %s\n", bytes.size(), bytes.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: read_installed FILE [REPLACEMENT]\n");
    return 2;
  }
  tollivane::platform::InstalledFile file;
  const int error = file.open(argv[1]);
  if (error != 0) {
    std::fprintf(stderr, "read_installed: cannot open %s (error %d)\n", argv[1], error);
    return 1;
  }
  if (!readWhole(file)) return 1;
  if (argc == 2) return 0;
  if (!MoveFileExA(argv[2], argv[1], MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::fprintf(stderr, "read_installed: cannot replace %s (error %lu)\n", argv[1],
                 GetLastError());
    return 1;
  }
  std::printf("replaced\n");
  return readWhole(file) ? 0 : 1;
}
