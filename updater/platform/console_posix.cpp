// The console on Linux and other POSIX systems: the dialogue's texts shown in the terminal's
// encoding, the one-key wait, and what an ending signal puts right.
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <cstring>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

#include "updater/output_buffer.h"
#include "updater/platform/console.h"
#include "updater/platform/pending_removals.h"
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
// the key-press wait has changed them, and the unfinished files of pending_removals.h.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreTerminal() {
  if (gTerminalChanged) tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  gTerminalChanged = 0;
}

// unlink is safe in a signal handler; a file that cannot be removed is left for the next run.
void removeNow(const char* path) { ::unlink(path); }

void tidyUpAndEnd(int signalNumber) {
  restoreTerminal();
  removePendingFiles(&removeNow);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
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

}  // namespace tollivane::platform
