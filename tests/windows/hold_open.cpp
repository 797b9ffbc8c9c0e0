// Holds a file open the way a running game holds its .jar, for the Windows tests:
//
//   hold_open.exe FILE
//
// Opens FILE for reading, sharing reading and writing with others but not deletion, so that
// meanwhile no other program can remove or replace it. Writes "holding" once the file is open,
// then keeps it open until standard input ends. Exits 1 with a message when FILE cannot be
// opened, 2 on wrong usage. Cross-compiled for Windows and run under Wine.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_open FILE\n");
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
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
         got > 0) {
  }
  CloseHandle(file);
  return 0;
}
