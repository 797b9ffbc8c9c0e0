// What the platform layer's Windows files share: the C runtime's error numbers for Windows' error
// codes (the layer reports failures as the C library's error numbers on every system), and reads
// and writes at an offset.
#pragma once

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tollivane::platform {

// The C runtime's error number closest to a Windows error code.
inline int errnoFromWindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:  // the game still has the file open
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// What makes one ReadFile or WriteFile work at `offset`: the offset travels with each call, so no
// shared file position is involved.
inline OVERLAPPED overlappedAt(std::uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// How much of `size` bytes one ReadFile or WriteFile call takes: its count is a DWORD.
inline DWORD onePiece(std::size_t size) {
  return static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
}

}  // namespace tollivane::platform
