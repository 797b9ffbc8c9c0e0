// The part file on Windows: a new file beside the target named after this process, put in the
// target's place with MoveFileEx.
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/paths.h"
#include "updater/platform/part_file.h"
#include "updater/platform/windows_files.h"

namespace tollivane::platform {
namespace {

static_assert(kWindowsAccessDenied == ERROR_ACCESS_DENIED &&
                  kWindowsSharingViolation == ERROR_SHARING_VIOLATION &&
                  kWindowsLockViolation == ERROR_LOCK_VIOLATION,
              "hold_policy.h numbers Windows' codes as winerror.h does");

// Whether another program holds `path` open without letting it be deleted, as a running game
// holds its .jar. Windows refuses to replace such a file with ERROR_ACCESS_DENIED, the same code
// as for a folder without rights; asking to open it for deletion tells the two apart, since that
// fails with ERROR_SHARING_VIOLATION only when the file is held open.
bool heldOpenElsewhere(const std::string& path) {
  const HANDLE handle =
      CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

// A name for a new file beside `target` that differs between runs and between attempts.
std::string candidateName(const std::string& target, unsigned attempt) {
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "%lx-%llx-%x", GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()), attempt);
  return partFilePrefix(target) + suffix;
}

}  // namespace

int PartFile::create(const std::string& target) {
  discard();
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = candidateName(target, attempt);
    // Shared for deletion so that an ending program can remove the file while it is still open.
    const HANDLE handle =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS) continue;
      return errnoFromWindowsError(code);
    }
    removal_.arm(name);
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    name_ = std::move(name);
    return 0;
  }
  return EEXIST;
}

int PartFile::writeAt(const char* data, std::size_t size, std::uint64_t offset) {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  while (size > 0) {
    OVERLAPPED at = overlappedAt(offset);
    DWORD written = 0;
    if (!WriteFile(handle, data, onePiece(size), &written, &at)) {
      return errnoFromWindowsError(GetLastError());
    }
    if (written == 0) return EIO;
    data += written;
    size -= written;
    offset += written;
  }
  return 0;
}

int PartFile::readAt(char* data, std::size_t size, std::uint64_t offset, std::size_t& got) {
  OVERLAPPED at = overlappedAt(offset);
  DWORD read = 0;
  got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, onePiece(size), &read, &at)) {
    const DWORD code = GetLastError();
    return code == ERROR_HANDLE_EOF ? 0 : errnoFromWindowsError(code);
  }
  got = read;
  return 0;
}

int PartFile::truncate() {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    return errnoFromWindowsError(GetLastError());
  }
  return 0;
}

// Windows writes a file's cached data out on its own schedule; nothing to ask for.
void PartFile::startWriteBack(std::uint64_t, std::uint64_t) {}

// A hold is waited out as hold_policy.h decides, the build whole in its part file meanwhile; Ctrl+C
// or a closed window ends the wait as it ends a download, and the part file goes with the program
// (console_windows.cpp).
int PartFile::commit(const std::string& target, const HoldSettings& hold,
                     const std::function<void()>& onLongHold) {
  const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  if (!FlushFileBuffers(handle)) return errnoFromWindowsError(GetLastError());
  CloseHandle(handle);
  handle_ = kNoHandle;
  HoldWait wait(hold);
  while (!MoveFileExA(name_.c_str(), target.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    // A scanner may hold the new file as well as the old one: it looks at what was just written.
    const bool heldOpen =
        code == ERROR_ACCESS_DENIED && (heldOpenElsewhere(target) || heldOpenElsewhere(name_));
    if (!isHold(code, heldOpen)) return errnoFromWindowsError(code);
    const HoldDecision next = wait.afterRefusal(std::chrono::steady_clock::now());
    if (next.step == HoldDecision::kGiveUp) return EBUSY;
    if (next.step == HoldDecision::kTellAndWait && onLongHold) onLongHold();
    Sleep(static_cast<DWORD>(next.wait.count()));
  }
  removal_.disarm();
  name_.clear();
  return 0;
}

void PartFile::discard() {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
  if (!name_.empty()) {
    removal_.disarm();
    DeleteFileA(name_.c_str());
    name_.clear();
  }
}

TargetKind inspectTarget(const std::string& target, std::string& resolved) {
  resolved = target;
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return TargetKind::kAbsent;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TargetKind::kFolder : TargetKind::kFile;
}

bool folderExists(const std::string& folder) {
  const DWORD attributes = GetFileAttributesA(folder.empty() ? "." : folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace tollivane::platform
