// The few things the updater needs from the operating system, behind one small interface so that
// the dialogue and the transfer read the same on every platform. platform_posix.cpp and
// platform_windows.cpp are the two implementations; exactly one of them is linked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

namespace tollivane::platform {

// The process's console, as the dialogue sees it. `out` takes the dialogue's Windows-1251 texts
// exactly as they stand: when standard output is a terminal they are shown in the terminal's own
// encoding, otherwise the bytes are written unchanged. `in` reads standard input and is tied to
// `out`, so a pending prompt is flushed before the program waits for the player.
struct Console {
  std::istream& in;
  std::ostream& out;
  bool outputIsTerminal;
};

// Adopts the user's locale for the C runtime and returns the process's console. Call once, before
// any text is written.
Console& openConsole();

// Holds the run after its last text until the player presses a key, then returns. Where the
// system has a command for this (Windows' "pause"), that command asks for the key in its own
// words. Elsewhere a short Russian request is written to `console.out`; at a terminal whatever
// was typed before the request is forgotten, one key is read without Enter or echo, and the
// terminal's settings are restored before returning or when the program is interrupted. When
// standard input is not a terminal one byte of `console.in` is consumed; end of input ends the
// wait at once.
void waitForKeyPress(Console& console);

// Failures below are reported as the C library's error numbers, the same on every system. Two
// of them the player can act on, and the dialogue names them: EACCES (also EPERM, EROFS) when
// there is no right to write into the folder or to replace the file, and EBUSY when another
// program holds the file open so that it cannot be replaced. Windows' own codes are mapped to
// them: ERROR_ACCESS_DENIED and a read-only file to EACCES, ERROR_WRITE_PROTECT to EROFS,
// ERROR_SHARING_VIOLATION and ERROR_LOCK_VIOLATION to EBUSY.

// Creates a new, empty file in the folder of `target`, opened for binary writing, and stores its
// path in `tempPath`. The file is private to this run until it is put in place with
// replaceFile. Returns null and sets `error` to the system's error number when the folder is
// missing or not writable.
std::FILE* createFileBeside(const std::string& target, std::string& tempPath, int& error);

// Writes what `file` still buffers and waits until its data is on the disk. The stream stays
// open. Returns the system's error number, or 0.
int flushToDisk(std::FILE* file);

// Asks the system to start writing `length` bytes of `file` from `offset` to the disk, without
// waiting for it. Only a hint: it may do nothing, and it never fails.
void startWriteBack(std::FILE* file, std::uint64_t offset, std::uint64_t length);

// Puts `from` in the place of `to` in one step: a reader sees either the old `to` or the whole
// new file, never a mixture or nothing. Returns the system's error number, or 0 (EBUSY when
// another program holds `to` open); on failure both files are as they were.
int replaceFile(const std::string& from, const std::string& to);

// Removes `path`, ignoring any failure (used to clean up after a failed download).
void removeFile(const std::string& path);

// Whether `folder` exists and is a folder. An empty name is the working directory.
bool folderExists(const std::string& folder);

}  // namespace tollivane::platform
