// A DLL left where a program may pick it up by mistake, as a web page can leave one in the
// Downloads folder, under the name of one of Windows' own DLLs (bcrypt.dll, crypt32.dll). Built
// for tests/windows/planted_dlls.sh with PLANTED_EXIT_STATUS set.
//
// When any program loads it, it leaves a file beside itself named after itself with ".loaded"
// added, and ends that program at once with exit status PLANTED_EXIT_STATUS, before the program
// can do anything: a program that loaded it fails its test by its status and the file tells which
// copy was taken.
#include <windows.h>

#ifndef PLANTED_EXIT_STATUS
#error "build with -DPLANTED_EXIT_STATUS=N"
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marker[MAX_PATH + 8];
  const DWORD length = GetModuleFileNameW(instance, marker, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    lstrcpyW(marker + length, L".loaded");
    const HANDLE file =
        CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  ExitProcess(PLANTED_EXIT_STATUS);
  return FALSE;
}
