// The platform layer on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <istream>
#include <ostream>
#include <streambuf>

#include "updater/output_buffer.h"
#include "updater/paths.h"
#include "updater/platform.h"
#include "updater/texts.h"

namespace tollivane::platform {
namespace {

// Writes all of `size` bytes to `fd`. Output that cannot be written is dropped: the console is
// the only place a failure could be reported.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Maps each Windows-1251 byte to its spelling in the terminal's encoding.
class Cp1251Table {
 public:
  // Builds the table for `codeset`. Returns false when the system cannot convert to it.
  bool build(const char* codeset) {
    iconv_t converter = iconv_open(codeset, "CP1251");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    for (int byte = 0; byte < 256; ++byte) {
      char in = static_cast<char>(byte);
      char out[8];
      char* inPtr = &in;
      char* outPtr = out;
      std::size_t inLeft = 1;
      std::size_t outLeft = sizeof out;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
      if (iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
        spelling_[byte] = "?";
      } else {
        spelling_[byte].assign(out, outPtr);
      }
    }
    iconv_close(converter);
    return true;
  }
  const std::string& operator[](unsigned char byte) const { return spelling_[byte]; }

 private:
  std::array<std::string, 256> spelling_;
};

// Standard output for the dialogue. At a terminal the texts are converted to the terminal's
// encoding; anywhere else the bytes pass unchanged.
class ConsoleOutputBuffer final : public PieceOutputBuffer {
 public:
  // Shows the texts in `codeset` from now on.
  void convertTo(const char* codeset) { converting_ = table_.build(codeset); }

 protected:
  void writePiece(const char* data, std::size_t size) override {
    if (!converting_) {
      writeAll(STDOUT_FILENO, data, size);
      return;
    }
    std::string converted;
    converted.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      if (byte < 0x80) {
        converted += static_cast<char>(byte);
      } else {
        converted += table_[byte];
      }
    }
    writeAll(STDOUT_FILENO, converted.data(), converted.size());
  }

 private:
  Cp1251Table table_;
  bool converting_ = false;
};

// Standard input, read straight from the descriptor, so that what it has buffered can be thrown
// away before the key-press wait.
class ConsoleInputBuffer final : public std::streambuf {
 public:
  ConsoleInputBuffer() { setg(buffer_.data(), buffer_.data(), buffer_.data()); }

  void discardBuffered() { setg(buffer_.data(), buffer_.data(), buffer_.data()); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::array<char, 4096> buffer_;
};

// Made on first use and never destroyed, so that output still works while the program ends.
ConsoleOutputBuffer& outputBuffer() {
  static auto* buffer = new ConsoleOutputBuffer;
  return *buffer;
}
ConsoleInputBuffer& inputBuffer() {
  static auto* buffer = new ConsoleInputBuffer;
  return *buffer;
}

// What an ending signal must put right before the program goes: the terminal's settings while
// the key-press wait has changed them, and the unfinished download beside the target.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;
char gPartialFile[4096];
volatile sig_atomic_t gPartialFilePending = 0;
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminal() {
  if (gTerminalChanged) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  gTerminalChanged = 0;
}

void tidyUpAndEnd(int signalNumber) {
  restoreTerminal();
  if (gPartialFilePending) ::unlink(gPartialFile);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Remembers `path` as the download to remove if the program is ended by a signal.
void rememberPartialFile(const std::string& path) {
  gPartialFilePending = 0;
  if (path.size() >= sizeof gPartialFile) return;
  std::memcpy(gPartialFile, path.c_str(), path.size() + 1);
  gPartialFilePending = 1;
}

void forgetPartialFile(const std::string& path) {
  if (gPartialFilePending && path == gPartialFile) gPartialFilePending = 0;
}

// Ending signals still end the program as they would, after tidying up. Signals the caller
// chose to ignore stay ignored.
void tidyUpOnEndingSignals() {
  for (int signalNumber : kEndingSignals) {
    struct sigaction previous = {};
    sigaction(signalNumber, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction ending = {};
    ending.sa_handler = &tidyUpAndEnd;
    sigemptyset(&ending.sa_mask);
    sigaction(signalNumber, &ending, nullptr);
  }
}

// Reads one key at a terminal: no echo, no Enter needed, nothing typed earlier counts.
void readOneKey() {
  if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
  struct termios raw = gSavedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  gTerminalChanged = 1;
  // TCSAFLUSH throws away whatever was typed and not yet read, such as the rest of the version
  // line; what this program had already buffered goes too.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) {
    inputBuffer().discardBuffered();
    char key;
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
  }
  restoreTerminal();
}

// The encoding in which the terminal shows text, from the locale the program adopted. The plain
// C locale only promises ASCII, which has no Cyrillic at all; terminals today speak UTF-8.
const char* terminalCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || std::strcmp(codeset, "ANSI_X3.4-1968") == 0) return "UTF-8";
  return codeset;
}

// The folder that holds `path`, as a name that can be opened: "." for the working directory.
std::string folderHolding(const std::string& path) {
  const std::string folder = folderOf(path);
  return folder.empty() ? "." : folder;
}

// The name of a part file: "<target>.part-<process id>-XXXXXX", a template for mkostemp.
std::string partNameTemplate(const std::string& target) {
  return target + ".part-" + std::to_string(getpid()) + "-XXXXXX";
}

// Where /proc shows the descriptor `fd`; linkat through it names a file that has none.
std::string procPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// How old, in seconds, a part file named the earlier way must be to belong to a run that is over.
constexpr time_t kOldPartFileAge = 10 * 60;

}  // namespace

void restrictLibrarySearch() {}

Console& openConsole() {
  std::setlocale(LC_ALL, "");
  static auto* in = new std::istream(&inputBuffer());
  static auto* out = new std::ostream(&outputBuffer());
  static Console console{*in, *out, isatty(STDOUT_FILENO) == 1};
  if (console.outputIsTerminal) outputBuffer().convertTo(terminalCodeset());
  in->tie(out);
  tidyUpOnEndingSignals();
  // A limit on file sizes must end the download with a write error that is reported, not end the
  // program without a word.
  signal(SIGXFSZ, SIG_IGN);
  return console;
}

int terminalColumns() {
  struct winsize window = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) != 0) return 0;
  return window.ws_col;
}

void waitForKeyPress(Console& console) {
  console.out << texts::kPressAnyKey << std::flush;
  if (isatty(STDIN_FILENO) == 1) {
    readOneKey();
  } else {
    console.in.get();
  }
  console.out << '\n' << std::flush;
}

int PartFile::create(const std::string& target) {
  discard();
  const std::string folder = folderHolding(target);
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
  rememberPartialFile(name);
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

int PartFile::commit(const std::string& target) {
  const int fd = static_cast<int>(handle_);
  if (fsync(fd) != 0) return errno;
  if (name_.empty()) {
    // Name the file beside the target first: rename then replaces the target in one step.
    for (int attempt = 0; name_.empty(); ++attempt) {
      std::string name = partNameTemplate(target);
      name.resize(name.size() - 6);
      name += std::to_string(attempt);
      rememberPartialFile(name);
      if (linkat(AT_FDCWD, procPathOf(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        name_ = std::move(name);
      } else if (errno != EEXIST || attempt >= 100) {
        const int error = errno;
        forgetPartialFile(name);
        return error;
      }
    }
  }
  if (std::rename(name_.c_str(), target.c_str()) != 0) return errno;
  forgetPartialFile(name_);
  name_.clear();
  ::close(fd);
  handle_ = kNoHandle;
  // The new name is only durable once the folder itself is on the disk.
  const std::string folder = folderHolding(target);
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
    forgetPartialFile(name_);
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

void removeStalePartFiles(const std::string& target) {
  const std::string folder = folderHolding(target);
  const std::size_t slash = target.find_last_of('/');
  const std::string prefix =
      (slash == std::string::npos ? target : target.substr(slash + 1)) + ".part-";
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const time_t now = time(nullptr);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::string path = folder + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    bool stale = false;
    const std::size_t dash = rest.find('-');
    if (dash != std::string::npos && dash > 0 && rest.find_first_not_of("0123456789") == dash) {
      // "<process id>-<random>": stale once that process is gone.
      const long pid = std::strtol(rest.c_str(), nullptr, 10);
      stale = pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    } else if (rest.size() == 6 && rest.find('-') == std::string::npos) {
      // Earlier updaters named their file "<random>" only. A run that is still going writes at
      // least every minute or gives up, so an old enough one is over.
      stale = now - info.st_mtime > kOldPartFileAge;
    }
    if (stale) ::unlink(path.c_str());
  }
  closedir(listing);
}

bool folderExists(const std::string& folder) {
  struct stat info;
  return stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tollivane::platform
