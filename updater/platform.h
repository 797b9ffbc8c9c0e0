// The few things the updater needs from the operating system, behind one small interface so that
// the dialogue and the transfer read the same on every platform. platform_posix.cpp and
// platform_windows.cpp are the two implementations; exactly one of them is linked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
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

// Makes the system load the libraries the program needs from its own folder of system libraries
// only, never from the program's folder or the current one, where anyone may have left a file of
// the same name. Call first thing in main, before anything calls into a library loaded on demand.
// Where the system cannot be told so (Windows 7 without update KB2533623), the libraries the
// program itself loads on demand still come from the system's folder, but not those that the
// system's own libraries load. Does nothing on POSIX systems, where the search is fixed by the
// system's configuration.
void restrictLibrarySearch();

// Adopts the user's locale for the C runtime and returns the process's console. Call once, before
// any text is written.
Console& openConsole();

// The width in columns of the window that shows standard output, read afresh on every call (the
// player may resize the window at any time). 0 when standard output is not a terminal or the
// system cannot tell.
int terminalColumns();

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

// A download on its way to becoming the target: a new file in the target's folder, private to
// this run, written at any offset, and put in the target's place only by commit. Where the system
// allows it (Linux), the file has no name until commit, so that a run ended in any way, even by
// SIGKILL or a power cut, leaves nothing behind. Elsewhere its name carries the process id, so
// that removeStalePartFiles can tell it belongs to a run that is over. Discarded, and removed if
// named, when the object goes without a successful commit.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates the file in the folder of `target`, with the permissions `target` has, or a new
  // file's usual ones. Returns the system's error number, or 0.
  int create(const std::string& target);
  bool isOpen() const { return handle_ != kNoHandle; }

  // Writes all of `data` at `offset`. Returns the system's error number, or 0.
  int writeAt(const char* data, std::size_t size, std::uint64_t offset);
  // Reads up to `size` bytes at `offset` into `data` and stores how many arrived in `got` (0 at
  // the end). Returns the system's error number, or 0.
  int readAt(char* data, std::size_t size, std::uint64_t offset, std::size_t& got);
  // Empties the file, for a download that starts again from its first byte.
  int truncate();
  // Asks the system to start writing `length` bytes from `offset` to the disk, without waiting.
  // Only a hint: it may do nothing, and it never fails.
  void startWriteBack(std::uint64_t offset, std::uint64_t length);

  // Waits until the data is on the disk, then puts the file in the place of `target` in one step:
  // a reader sees either the old target or the whole new file, never a mixture or nothing.
  // Returns the system's error number, or 0 (EBUSY when another program holds `target` open); on
  // failure the target is as it was and the file is still this object's.
  int commit(const std::string& target);
  // Closes the file and removes it. Safe to call more than once.
  void discard();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // the system's descriptor or handle
  std::string name_;                  // empty while the file has no name
};

// What the target path names, with symbolic links followed.
enum class TargetKind {
  kAbsent,        // nothing yet: the download will create it
  kFile,          // a file, to be replaced
  kFolder,        // a folder, which a download must not replace
  kDanglingLink,  // a symbolic link to something that does not exist
};

// Looks at `target` and stores in `resolved` the path of the file to replace: `target` itself,
// or for a symbolic link the file it leads to, so that the link stays and the file behind it is
// updated. Windows' reparse points are left alone there: the path stays as it is.
TargetKind inspectTarget(const std::string& target, std::string& resolved);

// Removes the part files of `target` left behind by updaters that are no longer running: named
// ones whose process is gone. Never touches the part file of a run that is still going. Failures
// are ignored: a file that stays is only wasted space.
void removeStalePartFiles(const std::string& target);

// Whether `folder` exists and is a folder. An empty name is the working directory.
bool folderExists(const std::string& folder);

// SHA-256 from the system's own cryptography (OpenSSL's libcrypto on POSIX systems, CNG on
// Windows), fed piece by piece as the bytes arrive. sha256_posix.cpp and sha256_windows.cpp are
// the two implementations; sha256_part_file.cpp reads a download back for them.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes at `data` to the hashed stream.
  void update(const void* data, std::size_t size);

  // The digest of everything added since the hasher was made, as 64 lowercase hex digits. The
  // hasher is spent afterwards: further calls return an empty text. Also empty when the system
  // could not hash at any point, which means "not known", not "different".
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Adds the bytes of `file` from `from` up to, not including, `to` to `hash`, read back in large
// blocks: for the parts of a download that did not arrive in order. Returns the system's error
// number, or EIO when the file ends before `to`; 0 when every byte was added.
int hashPartFile(PartFile& file, std::uint64_t from, std::uint64_t to, Sha256& hash);

}  // namespace tollivane::platform
