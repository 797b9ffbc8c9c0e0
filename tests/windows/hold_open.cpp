// Holds a file open the way a running game holds its .jar, or a virus scanner one it looks at, for
// the Windows tests:
//
//   hold_open.exe FILE [SECONDS]
//
// Opens FILE for reading, sharing reading and writing with others but not deletion, so that
// meanwhile no other program can remove or replace it. Writes "holding" once the file is open,
// then keeps it open until standard input ends or, when SECONDS is given, until that many seconds
// have passed, whichever comes first; writes "let go" once it has closed the file. Exits 1 with a
// message when FILE cannot be opened, 2 on wrong usage. Cross-compiled for Windows and run under
// Wine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Reads standard input to its end, on a thread of its own.
DWORD WINAPI readToTheEnd(void*) {
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long seconds = argc == 3 ? std::strtoul(argv[2], &end, 10) : 0;
  if (argc < 2 || argc > 3 || (argc == 3 && (end == argv[2] || *end != '\0'))) {
    std::fprintf(stderr, "usage: hold_open FILE [SECONDS]\n");
    return 2;
  }
  const HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "hold_open: cannot open %s (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  const HANDLE reader = CreateThread(nullptr, 0, &readToTheEnd, nullptr, 0, nullptr);
  if (reader == nullptr) {
    readToTheEnd(nullptr);
  } else {
    WaitForSingleObject(reader, argc == 3 ? static_cast<DWORD>(seconds * 1000) : INFINITE);
  }
  CloseHandle(file);
  std::printf("let go\n");
  std::fflush(stdout);
  return 0;
}
