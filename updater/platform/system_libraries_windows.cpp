// Where the program's DLLs come from on Windows: System32 and nowhere else.
//
// The loader looks for a DLL in the program's own folder first, and then in the current folder,
// unless the DLL is one of Windows' "known DLLs". Players start the updater from their Downloads
// folder or the game's folder, where anyone may have left a file called bcrypt.dll. So every DLL
// the program imports that is not a known DLL (bcrypt, crypt32) is delay-loaded: it is loaded on
// its first call, after main has begun, by its full System32 path (loadFromSystemFolder). The
// rest (the known DLLs) are found in System32 by the loader itself.
#include <windows.h>
// delayimp.h needs the types of windows.h first.
#include <delayimp.h>

#include <cstddef>

#include "updater/platform/system_libraries.h"

namespace tollivane::platform {
namespace {

// Before the delay-load helper loads a DLL by its bare name, loads it from System32 by full path.
// Returns the module, or null to let the helper try by name (which, after restrictLibrarySearch,
// searches System32 only); when that fails too, the call into the DLL raises an exception that
// ends the program, as a missing DLL at start-up would.
FARPROC WINAPI loadFromSystemFolder(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  wchar_t path[MAX_PATH];
  const UINT folderLength = GetSystemDirectoryW(path, MAX_PATH);
  if (folderLength == 0 || folderLength >= MAX_PATH) return nullptr;
  std::size_t length = folderLength;
  path[length++] = L'\\';
  // The names in the delay-load table are our own import libraries' ASCII names.
  for (const char* name = info->szDll; *name != '\0'; ++name) {
    if (length + 1 >= MAX_PATH) return nullptr;
    path[length++] = static_cast<unsigned char>(*name);
  }
  path[length] = L'\0';
  // Loaded by full path, with the DLLs it needs in turn looked for in its own folder first rather
  // than in ours (crypt32 needs msasn1, which is not a known DLL either).
  return reinterpret_cast<FARPROC>(LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

}  // namespace

void restrictLibrarySearch() {
  // Anything loaded by bare name from now on comes from System32 only, the DLLs that Windows' own
  // DLLs load as the program goes included (Schannel's; iphlpapi, which the name resolver
  // imports). Windows 7 has this only with update KB2533623; without it, loadFromSystemFolder
  // still brings the delay-loaded DLLs from System32 and libcurl loads secur32 and iphlpapi from
  // there itself, but a DLL that one of Windows' own imports may be taken from our folder.
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDefaultDllDirectories != nullptr) {
    setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
}

}  // namespace tollivane::platform

// Read by mingw-w64's delay-load helper before each delay-loaded DLL is loaded; delayimp.h
// declares it with C linkage.
PfnDliHook __pfnDliNotifyHook2 = tollivane::platform::loadFromSystemFolder;
