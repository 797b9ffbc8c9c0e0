// The part file on Linux and other POSIX systems: a file without a name where the system allows
// it, put in the target's place with one rename.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/paths.h"
#include "updater/platform/part_file.h"

namespace tollivane::platform {
namespace {

// The name of a part file: "<target>.part-<process id>-XXXXXX", a template for mkostemp.
std::string partNameTemplate(const std::string& target) {
  return partFilePrefix(target) + std::to_string(getpid()) + "-XXXXXX";
}

// Where /proc shows the descriptor `fd`; linkat through it names a file that has none.
std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

int PartFile::create(const std::string& target) {
  discard();
  const std::string folder = folderToOpen(target);
  // The download should get the permissions the target has, or a new file's usual ones.
  mode_t mode;
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  int fd = -1;
#ifdef O_TMPFILE
  // A file without a name: nothing is left behind whatever ends the run. It can be named at the
  // end only through /proc, so without /proc the named way is taken.
  fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) {
    struct stat linkable;
    if (stat(procPathOf(fd).c_str(), &linkable) == 0) {
      fchmod(fd, mode);
      handle_ = fd;
      return 0;
    }
    ::close(fd);
  } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM ||
             errno == EROFS || errno == ENOSPC || errno == EDQUOT) {
    // The folder itself is the problem; a named file would meet it too.
    return errno;
  }
#endif
  std::string name = partNameTemplate(target);
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  // mkstemp makes the file private.
  fchmod(fd, mode);
  removal_.arm(name);
  handle_ = fd;
  name_ = std::move(name);
  return 0;
}

int PartFile::writeAt(const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t written =
        ::pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    data += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<std::uint64_t>(written);
  }
  return 0;
}

int PartFile::readAt(char* data, std::size_t size, std::uint64_t offset, std::size_t& got) {
  ssize_t read;
  do {
    read = ::pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
  } while (read < 0 && errno == EINTR);
  if (read < 0) return errno;
  got = static_cast<std::size_t>(read);
  return 0;
}

int PartFile::truncate() { return ::ftruncate(static_cast<int>(handle_), 0) == 0 ? 0 : errno; }

void PartFile::startWriteBack(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

// A file held open by another program is replaced all the same: there is no hold to wait for.
int PartFile::commit(const std::string& target, const HoldSettings&, const std::function<void()>&) {
  const int fd = static_cast<int>(handle_);
  if (fsync(fd) != 0) return errno;
  if (name_.empty()) {
    // Name the file beside the target first: rename then replaces the target in one step.
    for (int attempt = 0; name_.empty(); ++attempt) {
      std::string name = partNameTemplate(target);
      name.resize(name.size() - 6);
      name += std::to_string(attempt);
      removal_.arm(name);
      if (linkat(AT_FDCWD, procPathOf(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        name_ = std::move(name);
      } else if (errno != EEXIST || attempt >= 100) {
        const int error = errno;
        removal_.disarm();
        return error;
      }
    }
  }
  if (std::rename(name_.c_str(), target.c_str()) != 0) return errno;
  removal_.disarm();
  name_.clear();
  ::close(fd);
  handle_ = kNoHandle;
  // The new name is only durable once the folder itself is on the disk.
  const std::string folder = folderToOpen(target);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    fsync(folderFd);
    ::close(folderFd);
  }
  return 0;
}

void PartFile::discard() {
  if (!name_.empty()) {
    ::unlink(name_.c_str());
    removal_.disarm();
    name_.clear();
  }
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

TargetKind inspectTarget(const std::string& target, std::string& resolved) {
  resolved = target;
  struct stat info;
  if (lstat(target.c_str(), &info) != 0) return TargetKind::kAbsent;
  if (S_ISLNK(info.st_mode)) {
    char* real = realpath(target.c_str(), nullptr);
    if (real == nullptr) return TargetKind::kDanglingLink;
    resolved = real;
    std::free(real);
    if (stat(resolved.c_str(), &info) != 0) return TargetKind::kDanglingLink;
  }
  return S_ISDIR(info.st_mode) ? TargetKind::kFolder : TargetKind::kFile;
}

bool folderExists(const std::string& folder) {
  struct stat info;
  return stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tollivane::platform
