// The file a download is written into beside the target, and what the transfer needs to know
// about the target's place on the disk. part_file_posix.cpp and part_file_windows.cpp are the two
// implementations, with the clean-up of what earlier runs left behind in
// stale_part_files_posix.cpp and in part_file_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "updater/platform/hold_policy.h"
#include "updater/platform/pending_removals.h"

namespace tollivane::platform {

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
// named, when the object goes without a successful commit; while it has a name, a program ended
// from outside removes it too (see pending_removals.h).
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
  // Where another program may hold `target` open and so refuse the replace (Windows), the file
  // waits beside it as `hold` says, calling `onLongHold` once where the player is to be told, and
  // takes its place as soon as it is free. Returns the system's error number, or 0 (EBUSY when
  // another program held `target` open for longer than `hold` allows); on failure the target is
  // as it was and the file is still this object's.
  int commit(const std::string& target, const HoldSettings& hold = {},
             const std::function<void()>& onLongHold = nullptr);
  // Closes the file and removes it. Safe to call more than once.
  void discard();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // the system's descriptor or handle
  std::string name_;                  // empty while the file has no name
  PendingRemoval removal_;            // armed while the file has a name of its own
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

}  // namespace tollivane::platform
