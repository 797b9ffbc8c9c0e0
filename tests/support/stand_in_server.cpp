// The test HTTPS server as a program of its own, for runs of the updaters that a test program does
// not hold (the benchmark's host that cuts every connection):
//
//   stand_in_server [--log FILE] [--address ADDRESS] CHAIN KEY PORT ROUTES_FILE
//
// Listens on ADDRESS (127.0.0.1 unless given), port PORT, with the certificate chain and key given.
// ROUTES_FILE holds one answer per line:
//
//   PATH STATUS [OPTION]...
//
// with these options (see Answer in https_server.h for what each does):
//   location=URL       a Location header
//   header=NAME:VALUE  any other header, e.g. header=Retry-After:1
//   body=FILE          the contents of FILE as the body (an answer of 400 or more without it gets a
//                      short error page)
//   ranges             honour Range and If-Range, and say Accept-Ranges: bytes
//   etag=VALUE         an ETag, quotes included: etag="v1"
//   shift=N            a 206's Content-Range claims a start N bytes off (N may be negative)
//   send=BYTES         the body stops at that offset of the file, on every connection, its full
//                      length still announced; then the connection is closed
//   cut=BYTES          at most that many body bytes per connection, after range slicing; then the
//                      connection is closed
//   stall              after the body (or a cut), keep the connection open and silent
//   rate=BYTES         at most that many body bytes per second on each connection
//   burst=BYTES        with rate, the first that many body bytes of each connection go at once
//   delay=MS           wait that long before the status line
//   nolength           neither Content-Length nor chunked encoding: the end of the connection ends
//                      the body
//   chunked            chunked transfer encoding
//
// Several lines for the same path are a script: successive requests get them in order, and the
// last repeats. Other paths get a 404, or the answer for the path "*" where there is one. Writes "listening" once it listens and runs until SIGTERM or
// SIGINT. Exits 1 with a message when a line or file cannot be read, 2 on wrong usage; aborts when
// it cannot listen.
//
// With --log, once it stops it writes to FILE one line per request it answered, in the order they
// arrived, so that a test can see how a program fetched a file:
//
//   PATH STATUS RANGE IF_RANGE BODY_BYTES_SENT
//
// where RANGE and IF_RANGE are the request's headers as received, or "-" when it had none.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/serving.h"

namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::HttpsServer;

// Reads a whole decimal number (with a sign when `sign` allows it); false when `text` is not one.
bool readNumber(const std::string& text, long long& value, bool sign = false) {
  if (text.empty() || (!sign && text[0] == '-')) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && (sign || value >= 0);
}

// Sets the option `name`=`value` on `answer`; false, having said why, when it is not one.
bool setOption(const std::string& name, const std::string& value, Answer& answer) {
  long long number = 0;
  const bool isNumber = readNumber(value, number, name == "shift");
  const auto size = static_cast<std::size_t>(number);
  if (name == "location") {
    answer.headers.emplace_back("Location", value);
  } else if (name == "header" && value.find(':') != std::string::npos) {
    const std::size_t colon = value.find(':');
    answer.headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
  } else if (name == "body") {
    std::ifstream body(value, std::ios::binary);
    if (!body) {
      std::fprintf(stderr, "stand_in_server: cannot read %s\n", value.c_str());
      return false;
    }
    answer.body.assign(std::istreambuf_iterator<char>(body), {});
  } else if (name == "ranges" && value.empty()) {
    answer.servesRanges = true;
  } else if (name == "etag" && !value.empty()) {
    answer.etag = value;
  } else if (name == "shift" && isNumber) {
    answer.contentRangeShift = number;
  } else if (name == "send" && isNumber) {
    answer.sendBytes = size;
  } else if (name == "cut" && isNumber) {
    answer.cutAfter = size;
  } else if (name == "stall" && value.empty()) {
    answer.stallAfterSend = true;
  } else if (name == "rate" && isNumber) {
    answer.bytesPerSecond = size;
  } else if (name == "burst" && isNumber) {
    answer.burstBytes = size;
  } else if (name == "delay" && isNumber) {
    answer.delayBeforeHead = std::chrono::milliseconds(number);
  } else if (name == "nolength" && value.empty()) {
    answer.announceLength = false;
  } else if (name == "chunked" && value.empty()) {
    answer.chunked = true;
  } else {
    std::fprintf(stderr, "stand_in_server: unknown or wrong option: %s\n", name.c_str());
    return false;
  }
  return true;
}

// Reads the routes in `file` into `server`; returns false, having said why, on a bad line.
bool addRoutes(const char* file, HttpsServer& server) {
  std::ifstream routes(file);
  if (!routes) {
    std::fprintf(stderr, "stand_in_server: cannot read %s\n", file);
    return false;
  }
  std::map<std::string, std::vector<Answer>> scripts;
  std::string line;
  while (std::getline(routes, line)) {
    std::istringstream words(line);
    std::string path, option;
    int status = 0;
    if (!(words >> path)) continue;  // a blank line
    if (!(words >> status)) {
      std::fprintf(stderr, "stand_in_server: no status in: %s\n", line.c_str());
      return false;
    }
    Answer answer = status >= 400 ? Answer::error(status) : Answer{};
    answer.status = status;
    while (words >> option) {
      const std::size_t equals = option.find('=');
      const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
      if (!setOption(option.substr(0, equals), value, answer)) {
        std::fprintf(stderr, "stand_in_server: in: %s\n", line.c_str());
        return false;
      }
    }
    scripts[path].push_back(std::move(answer));
  }
  for (auto& [path, answers] : scripts) server.script(path, std::move(answers));
  return true;
}

// Writes `server`'s log of requests to `file` as the header comment describes; false, having said
// why, when the file cannot be written.
bool writeLog(const HttpsServer& server, const char* file) {
  std::ofstream log(file, std::ios::trunc);
  const auto orDash = [](const std::string& value) { return value.empty() ? "-" : value; };
  for (const auto& request : server.requestLog()) {
    log << request.path << ' ' << request.status << ' ' << orDash(request.header("range")) << ' '
        << orDash(request.header("if-range")) << ' ' << request.bodyBytesSent << '\n';
  }
  log.flush();
  if (!log) {
    std::fprintf(stderr, "stand_in_server: cannot write %s\n", file);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* logFile = nullptr;
  const char* address = "127.0.0.1";
  while (argc >= 3 && (std::string(argv[1]) == "--log" || std::string(argv[1]) == "--address")) {
    (std::string(argv[1]) == "--log" ? logFile : address) = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: stand_in_server [--log FILE] [--address ADDRESS] CHAIN KEY PORT "
                 "ROUTES_FILE\n");
    return 2;
  }
  // Before the server's threads start, so that they never take the signal that ends the run.
  const sigset_t ending = ::tollivane::testing::blockEndingSignals();

  HttpsServer server(argv[1], argv[2], address, static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (!addRoutes(argv[4], server)) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  ::tollivane::testing::waitForEndingSignal(ending);
  if (logFile != nullptr && !writeLog(server, logFile)) return 1;
  return 0;
}
