// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>

#include "updater/output_buffer.h"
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

}  // namespace

Console& openConsole() {
  std::setlocale(LC_ALL, "");
  static auto* in = new std::istream(&inputBuffer());
  static auto* out = new std::ostream(&outputBuffer());
  static Console console{*in, *out, isatty(STDOUT_FILENO) == 1};
  if (console.outputIsTerminal) outputBuffer().convertTo(terminalCodeset());
  in->tie(out);
  tidyUpOnEndingSignals();
  return console;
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

std::FILE* createFileBeside(const std::string& target, std::string& tempPath, int& error) {
  std::string name = target + ".part-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  // mkstemp makes the file private; the build should get the permissions the target has, or a
  // new file's usual ones.
  mode_t mode;
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 0777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return nullptr;
  }
  rememberPartialFile(name);
  tempPath = std::move(name);
  return file;
}

int flushToDisk(std::FILE* file) {
  if (std::fflush(file) != 0) return errno != 0 ? errno : EIO;
  if (fsync(fileno(file)) != 0) return errno;
  return 0;
}

void startWriteBack(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  sync_file_range(fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

int replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return errno;
  forgetPartialFile(from);
  // The new name is only durable once the folder itself is on the disk.
  const std::size_t slash = to.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    ::close(fd);
  }
  return 0;
}

void removeFile(const std::string& path) {
  ::unlink(path.c_str());
  forgetPartialFile(path);
}

bool folderExists(const std::string& folder) {
  struct stat info;
  return stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tollivane::platform
