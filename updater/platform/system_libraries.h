// Where the program's libraries may be loaded from.
#pragma once

namespace tollivane::platform {

// Makes the system load the libraries the program needs from its own folder of system libraries
// only, never from the program's folder or the current one, where anyone may have left a file of
// the same name. Call first thing in main, before anything calls into a library loaded on demand.
// Where the system cannot be told so (Windows 7 without update KB2533623), the libraries the
// program itself loads on demand still come from the system's folder, but not those that the
// system's own libraries load. Does nothing on POSIX systems, where the search is fixed by the
// system's configuration.
#ifdef _WIN32
void restrictLibrarySearch();
#else
inline void restrictLibrarySearch() {}
#endif

}  // namespace tollivane::platform
