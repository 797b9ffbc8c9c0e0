#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tests/support/serving.h"

namespace tollivane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long one blocking socket call may wait before the connection looks at the stopping flag
// again: a client that sends nothing or stops reading must not hold up the destructor.
constexpr int kPatienceMs = 50;
// A request head longer than this is not one the tests send.
constexpr std::size_t kMostHead = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test server: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 501:
      return "Not Implemented";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads a run of decimal digits at `at` into `value`; false when there is none or it overflows.
bool readNumber(const std::string& text, std::size_t& at, std::size_t& value) {
  const std::size_t start = at;
  value = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const std::size_t digit = static_cast<std::size_t>(text[at] - '0');
    if (value > (std::string::npos - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return at > start;
}

// Splits a request head ("GET /path HTTP/1.1\r\nName: value\r\n...\r\n\r\n"); false when the
// request line is not one.
bool parseRequest(const std::string& head, RequestRecord& request) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::size_t pathStart = head.find(' ');
  const std::size_t pathEnd = head.find(' ', pathStart + 1);
  if (lineEnd == std::string::npos || pathStart == std::string::npos ||
      pathEnd == std::string::npos || pathEnd > lineEnd) {
    return false;
  }
  request.method = head.substr(0, pathStart);
  request.path = head.substr(pathStart + 1, pathEnd - pathStart - 1);
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string line = head.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers[lowered(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    }
    at = end + 2;
  }
  return true;
}

// The part of the body that goes out and how it is announced.
struct Plan {
  int status = 200;
  std::size_t begin = 0;  // the slice of the answer's body, [begin, end)
  std::size_t end = 0;
  std::string contentRange;  // empty: no Content-Range header
};

// Reads `value` as one byte range of a body of `total` bytes into [first, last]. Returns false
// when it is not a single range, which the server then ignores as an HTTP server may; a range
// that starts at or past the end is returned with first >= total.
bool parseRange(const std::string& value, std::size_t total, std::size_t& first,
                std::size_t& last) {
  const std::string unit = "bytes=";
  if (lowered(value.substr(0, unit.size())) != unit) return false;
  std::size_t at = unit.size();
  std::size_t number = 0;
  if (at < value.size() && value[at] == '-') {  // the last `number` bytes
    ++at;
    if (!readNumber(value, at, number) || at != value.size() || number == 0) return false;
    first = total - std::min(number, total);  // 0 of an empty body: unsatisfiable below
    last = total > 0 ? total - 1 : 0;
    return true;
  }
  if (!readNumber(value, at, first) || at >= value.size() || value[at] != '-') return false;
  ++at;
  last = std::string::npos;
  if (at < value.size() && !readNumber(value, at, last)) return false;
  if (at != value.size() || last < first) return false;
  if (total > 0) last = std::min(last, total - 1);
  return true;
}

// Whether an If-Range value still names the answer's body: a strong ETag match, or the date.
bool validatorHolds(const Answer& answer, const std::string& ifRange) {
  const bool weak = ifRange.rfind("W/", 0) == 0 || answer.etag.rfind("W/", 0) == 0;
  if (!answer.etag.empty() && !weak && ifRange == answer.etag) return true;
  return !answer.lastModified.empty() && ifRange == answer.lastModified;
}

// What to send for `request`: the whole body, the range asked for, or a 416.
Plan planFor(const Answer& answer, const RequestRecord& request) {
  Plan plan;
  plan.status = answer.status;
  plan.end = answer.body.size();
  const std::string range = request.header("range");
  if (!answer.servesRanges || answer.status != 200 || range.empty()) return plan;
  const auto ifRange = request.headers.find("if-range");
  if (!answer.ignoresIfRange && ifRange != request.headers.end() &&
      !validatorHolds(answer, ifRange->second)) {
    return plan;
  }
  if (answer.multiRangeStatus != 0 && range.find(',') != std::string::npos) {
    plan.status = answer.multiRangeStatus;
    plan.end = 0;
    return plan;
  }
  if (answer.suffixRangesWhole && lowered(range).rfind("bytes=-", 0) == 0) return plan;
  const std::size_t total = answer.body.size();
  std::size_t first = 0, last = 0;
  if (!parseRange(range, total, first, last)) return plan;
  if (first >= total) {
    plan.status = 416;
    plan.end = 0;
    plan.contentRange = "bytes */" + std::to_string(total);
    return plan;
  }
  plan.status = 206;
  if (answer.longestRange != std::string::npos) {
    last = std::min(last, first + std::max<std::size_t>(answer.longestRange, 1) - 1);
  }
  plan.begin = first;
  plan.end = last + 1;
  plan.contentRange = answer.contentRange;
  if (answer.declaredRange != std::string::npos) {
    last = std::min(last, first + std::max<std::size_t>(answer.declaredRange, 1) - 1);
  }
  if (plan.contentRange.empty()) {
    const auto claimed = [&](std::size_t at) {
      return std::to_string(static_cast<std::int64_t>(at) + answer.contentRangeShift);
    };
    plan.contentRange =
        "bytes " + claimed(first) + "-" + claimed(last) + "/" + std::to_string(total);
  }
  return plan;
}

bool carriesBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and headers for `plan`.
std::string headOf(const Answer& answer, const Plan& plan, bool withBody) {
  std::string head =
      "HTTP/1.1 " + std::to_string(plan.status) + " " + reasonOf(plan.status) + "\r\n";
  if (withBody && answer.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (withBody && answer.announceLength) {
    head += "Content-Length: " + std::to_string(plan.end - plan.begin) + "\r\n";
  }
  head += "Connection: close\r\n";
  if (answer.servesRanges) head += "Accept-Ranges: bytes\r\n";
  if (!answer.etag.empty()) head += "ETag: " + answer.etag + "\r\n";
  if (!answer.lastModified.empty()) head += "Last-Modified: " + answer.lastModified + "\r\n";
  if (!plan.contentRange.empty()) head += "Content-Range: " + plan.contentRange + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// Whether a failed TLS call only ran into the socket's timeout and may be made again.
bool mayRetry(SSL* ssl, int result) {
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

HttpsServer::HttpsServer(const std::string& chainFile, const std::string& keyFile,
                         const std::string& address, std::uint16_t port)
    : address_(address) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test program
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr) fail("no TLS context");
  if (SSL_CTX_use_certificate_chain_file(context_, chainFile.c_str()) != 1) fail(chainFile);
  if (SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail(keyFile);
  }
  listener_ = listenOn(address, port, port_);
  if (listener_ < 0) fail("cannot listen on " + address + ":" + std::to_string(port));
  acceptor_ = std::thread(&HttpsServer::acceptLoop, this);
}

HttpsServer::~HttpsServer() {
  stopping_ = true;
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  close(listener_);
  SSL_CTX_free(context_);
}

void HttpsServer::on(const std::string& path, Answer answer) {
  std::vector<Answer> only;
  only.push_back(std::move(answer));
  script(path, std::move(only));
}

void HttpsServer::script(const std::string& path, std::vector<Answer> answers) {
  if (answers.empty()) fail("an empty script for " + path);
  // Made shareable before the lock: a connection keeps the answer it took even when the test
  // replaces it, and a big body is never copied per request.
  Route route;
  for (Answer& answer : answers) {
    route.answers.push_back(std::make_shared<const Answer>(std::move(answer)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(route);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<RequestRecord> HttpsServer::requestLog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RequestRecord> records;
  for (const auto& record : log_) records.push_back(*record);
  return records;
}

std::vector<RequestRecord> HttpsServer::requestsFor(const std::string& path) const {
  std::vector<RequestRecord> records = requestLog();
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const RequestRecord& record) { return record.path != path; }),
                records.end());
  return records;
}

std::size_t HttpsServer::bodyBytesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t sum = 0;
  for (const auto& record : log_) sum += record->bodyBytesSent;
  return sum;
}

void HttpsServer::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();  // connections still sending keep their own records, now out of the log
}

std::shared_ptr<const Answer> HttpsServer::answerFor(const std::string& path, bool& answering) {
  answering = false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = routeFor(path);
  if (found == routes_.end()) return std::make_shared<const Answer>(Answer::error(404));
  Route& route = found->second;
  const std::size_t next = std::min(route.served, route.answers.size() - 1);
  const std::shared_ptr<const Answer>& answer = route.answers[next];
  if (answer->busyWhileServing != 0 && route.answering > 0) {
    return std::make_shared<const Answer>(
        answer->busyRetryAfter.empty()
            ? Answer::error(answer->busyWhileServing)
            : Answer::busy(answer->busyWhileServing, answer->busyRetryAfter));
  }
  ++route.served;
  ++route.answering;
  answering = true;
  return answer;
}

void HttpsServer::finishedAnswering(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = routeFor(path);
  if (found != routes_.end() && found->second.answering > 0) --found->second.answering;
}

std::map<std::string, HttpsServer::Route>::iterator HttpsServer::routeFor(const std::string& path) {
  const auto found = routes_.find(path);
  return found != routes_.end() ? found : routes_.find("*");
}

bool HttpsServer::waitUntil(Clock::time_point deadline) const {
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(kPatienceMs)));
  }
  return false;
}

void HttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kPatienceMs) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back(&HttpsServer::serve, this, fd);
  }
}

bool HttpsServer::sendAll(SSL* ssl, const char* data, std::size_t size) const {
  while (size > 0) {
    const int sent = SSL_write(ssl, data, static_cast<int>(size));
    if (sent <= 0) {
      if (mayRetry(ssl, sent) && !stopping_) continue;
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string HttpsServer::readHead(SSL* ssl) const {
  int accepted = 0;
  while ((accepted = SSL_accept(ssl)) != 1 && mayRetry(ssl, accepted) && !stopping_) {
  }
  std::string head;
  char buffer[4096];
  while (accepted == 1 && head.find("\r\n\r\n") == std::string::npos && head.size() < kMostHead) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) {
      if (mayRetry(ssl, got) && !stopping_) continue;
      break;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

void HttpsServer::serve(int fd) {
  // Each TLS call gives up after this long and is made again unless the server stops.
  const timeval patience{0, kPatienceMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  const std::string head = readHead(ssl);
  auto record = std::make_shared<RequestRecord>();
  RequestRecord& request = *record;
  if (head.find("\r\n\r\n") == std::string::npos || !parseRequest(head, request)) {
    SSL_free(ssl);
    close(fd);
    return;
  }
  bool answering = false;
  const std::shared_ptr<const Answer> found = answerFor(request.path, answering);
  const Answer& answer = *found;
  const Plan plan = planFor(answer, request);
  record->status = plan.status;
  record->arrived = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(record);
  }
  ++requests_;

  const bool withBody = carriesBody(plan.status);
  bool open = waitUntil(Clock::now() + answer.delayBeforeHead);
  if (open) {
    const std::string text = headOf(answer, plan, withBody);
    open = sendAll(ssl, text.data(), text.size());
  }
  // The body goes out up to `stop`, which the answer's limits may set short of the slice's end.
  const bool sendsBody = withBody && request.method != "HEAD";
  const std::size_t end = sendsBody ? plan.end : plan.begin;
  std::size_t stop = end;
  if (answer.sendBytes != std::string::npos) {
    stop = std::min(stop, std::max(plan.begin, answer.sendBytes));
  }
  if (answer.cutAfter != std::string::npos) {
    stop = std::min(stop, plan.begin + std::min(answer.cutAfter, stop - plan.begin));
  }
  std::size_t piece = std::max<std::size_t>(answer.pieceSize, 1);
  if (answer.bytesPerSecond > 0) {
    piece = std::min(piece, std::max<std::size_t>(answer.bytesPerSecond / 50, 1));
  }
  // Paced from where the burst ends, at the time it ends.
  const std::size_t pacedFrom = plan.begin + (answer.bytesPerSecond > 0 ? answer.burstBytes : 0);
  Clock::time_point started = Clock::now();
  std::size_t at = plan.begin;
  while (open && at < stop && !stopping_) {
    // The burst goes in pieces of the usual size, up to where the pace begins.
    const std::size_t size =
        at < pacedFrom
            ? std::min({std::max<std::size_t>(answer.pieceSize, 1), pacedFrom - at, stop - at})
            : std::min(piece, stop - at);
    if (answer.chunked) {
      char sizeLine[32];
      const int length = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
      open = sendAll(ssl, sizeLine, static_cast<std::size_t>(length));
    }
    // An overrunning host sends zeros past what it declared.
    const std::size_t declaredEnd = plan.status == 206 && answer.declaredRange != std::string::npos
                                        ? plan.begin + answer.declaredRange
                                        : end;
    if (at >= declaredEnd) {
      const std::string zeros(size, '\0');
      open = open && sendAll(ssl, zeros.data(), size);
    } else {
      open = open && sendAll(ssl, answer.body.data() + at, std::min(size, declaredEnd - at));
      if (at + size > declaredEnd) {
        const std::string zeros(at + size - declaredEnd, '\0');
        open = open && sendAll(ssl, zeros.data(), zeros.size());
      }
    }
    if (answer.chunked) open = open && sendAll(ssl, "\r\n", 2);
    if (!open) break;
    at += size;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      record->bodyBytesSent += size;
    }
    if (at == stop) break;
    if (answer.pieceDelay.count() > 0) open = waitUntil(Clock::now() + answer.pieceDelay);
    if (at <= pacedFrom) {
      started = Clock::now();
    } else if (answer.bytesPerSecond > 0) {
      // Paced from the start, so that pauses longer than asked even out over the body.
      const auto due = std::chrono::nanoseconds(static_cast<std::int64_t>(
          static_cast<double>(at - pacedFrom) * 1e9 / static_cast<double>(answer.bytesPerSecond)));
      open = open && waitUntil(started + due);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record->bodyEnded = Clock::now();
  }
  const bool whole = at == end;
  if (open && whole && sendsBody && answer.chunked) {
    open = sendAll(ssl, "0\r\n\r\n", 5);
  }
  while (open && answer.stallAfterSend && !stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A cut body, and a body that only the end of the connection frames, end without close_notify:
  // the client cannot tell from TLS whether it has everything.
  const bool framed = !withBody || answer.chunked || answer.announceLength;
  if (open && whole && framed) SSL_shutdown(ssl);
  SSL_free(ssl);
  close(fd);
  if (answering) finishedAnswering(request.path);
}

}  // namespace tollivane::testing
