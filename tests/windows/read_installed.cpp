// Reads a file as the updater reads the installed build, for the Windows tests:
//
//   read_installed.exe FILE
//
// Opens FILE with the platform layer's InstalledFile, reads it whole and writes "read N bytes: "
// and its bytes. Then, while it still holds FILE, opens it again as a game that starts opens its
// .jar (for reading, sharing reading and writing), and as a program that would change or remove
// it, and writes whether each could. Exits 1 with a message when FILE cannot be read, 2 on wrong
// usage. Cross-compiled for Windows and run under Wine.
#include <windows.h>

#include <cstdio>
#include <string>

#include "updater/platform/installed_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: read_installed FILE\n");
    return 2;
  }
  tollivane::platform::InstalledFile file;
  int error = file.open(argv[1]);
  std::string bytes(file.size(), '\0');
  if (error == 0) error = file.readAt(bytes.data(), bytes.size(), 0);
  if (error != 0) {
    std::fprintf(stderr, "read_installed: cannot read %s (error %d)\n", argv[1], error);
    return 1;
  }
  std::printf("read %zu bytes: %s\n", bytes.size(), bytes.c_str());
  const struct {
    const char* who;
    DWORD access;
    DWORD sharing;
  } others[] = {
      {"a game", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"a program that changes or removes it", GENERIC_READ | GENERIC_WRITE | DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& other : others) {
    const HANDLE handle = CreateFileA(argv[1], other.access, other.sharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      std::printf("%s cannot open it (error %lu)\n", other.who, GetLastError());
      continue;
    }
    CloseHandle(handle);
    std::printf("%s opens it too\n", other.who);
  }
  return 0;
}
