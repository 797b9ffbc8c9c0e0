// The installed build read on Windows, beside a game that may be running from it.
#include <windows.h>

#include <cerrno>

#include "updater/platform/installed_file.h"
#include "updater/platform/windows_files.h"

namespace tollivane::platform {

int InstalledFile::open(const std::string& path) {
  close();
  // Sharing everything, so that whoever opens the file meanwhile is not refused because of this
  // handle; asking for reading alone leaves a running game's own handle as it was.
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder cannot be opened this way; Windows calls it access denied.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return EISDIR;
    }
    return errnoFromWindowsError(code);
  }
  LARGE_INTEGER size = {};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) || size.QuadPart < 0) {
    CloseHandle(handle);
    return EINVAL;
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  size_ = static_cast<std::uint64_t>(size.QuadPart);
  return 0;
}

int InstalledFile::readAt(char* data, std::size_t size, std::uint64_t offset) {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  while (size > 0) {
    OVERLAPPED at = overlappedAt(offset);
    DWORD got = 0;
    if (!ReadFile(handle, data, onePiece(size), &got, &at)) {
      const DWORD code = GetLastError();
      return code == ERROR_HANDLE_EOF ? EIO : errnoFromWindowsError(code);
    }
    if (got == 0) return EIO;
    data += got;
    size -= got;
    offset += got;
  }
  return 0;
}

void InstalledFile::close() {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
  size_ = 0;
}

}  // namespace tollivane::platform
