/* A DLL as someone might put one beside a program, under the name of one of Windows' own: once
   loaded, it ends the process at once with status 86, so that a test sees it was loaded. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) ExitProcess(86);
  return TRUE;
}
