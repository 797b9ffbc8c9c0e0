// The build already installed, read as the seed of an update that reuses its unchanged entries.
// installed_file_posix.cpp and installed_file_windows.cpp are the two implementations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tollivane::platform {

// A file opened for reading only, so that nothing done through it can change the game's file.
// On Windows it is shared for reading, writing and deletion, so that it stands in nobody's way: a
// game that starts opens its .jar as before, and another program may change or remove it. Close
// it before a download takes the file's place (PartFile::commit): a file that has an open handle
// cannot be replaced there, even one shared for deletion (Wine refuses with access denied, as
// Windows does unless it renames with POSIX semantics). Errors are the C library's error numbers,
// as for PartFile (part_file.h).
class InstalledFile {
 public:
  InstalledFile() = default;
  ~InstalledFile() { close(); }
  InstalledFile(const InstalledFile&) = delete;
  InstalledFile& operator=(const InstalledFile&) = delete;

  // Opens `path` for reading and notes its size. Returns the system's error number, or 0;
  // EISDIR (or another error) for something that is not a file.
  int open(const std::string& path);
  bool isOpen() const { return handle_ != kNoHandle; }
  // The size when the file was opened.
  std::uint64_t size() const { return size_; }

  // Reads exactly `size` bytes at `offset` into `data`. Returns the system's error number, or 0;
  // EIO when the file ends first (it was cut short since it was opened).
  int readAt(char* data, std::size_t size, std::uint64_t offset);

  // Closes the file. Safe to call more than once.
  void close();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // the system's descriptor or handle
  std::uint64_t size_ = 0;
};

}  // namespace tollivane::platform
