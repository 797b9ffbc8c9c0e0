// A small HTTPS server for the tests, on loopback, with answers the test chooses: files,
// redirections, error statuses, byte ranges, bodies that break off or stall, slow deliveries and
// answers that change from one request to the next. It keeps a log of what it was asked and what
// it sent. One request per connection (`Connection: close`), one thread per connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tollivane::testing {

struct Answer {
  int status = 200;
  std::string body;
  // Sent as given, after the server's own headers.
  std::vector<std::pair<std::string, std::string>> headers;

  // --- Framing ---
  // false: neither Content-Length nor chunked encoding; the body ends when the server closes the
  // TCP connection without a TLS close_notify, so a cut cannot be told from the end.
  bool announceLength = true;
  // Send the body in chunks (one per piece). A cut body ends without the terminating chunk.
  bool chunked = false;
  // 1xx, 204 and 304 answers never carry a body nor a Content-Length, whatever `body` holds.

  // --- Ranges ---
  // Honour a single `Range: bytes=N-`, `bytes=N-M` or `bytes=-K` on a 200 answer with a 206 and
  // that slice, or a 416 when it starts at or past the end; `If-Range` must then equal `etag`
  // (strong comparison) or `lastModified`, or the whole 200 is sent. Also sends
  // `Accept-Ranges: bytes`. false: Range is ignored and the whole 200 sent.
  bool servesRanges = false;
  // Sent as ETag and Last-Modified when not empty (with or without servesRanges).
  std::string etag;
  std::string lastModified;
  // A host that lies: added to both ends that a 206's Content-Range claims (the bytes sent are
  // still the ones asked for)...
  std::int64_t contentRangeShift = 0;
  // ...or, when not empty, the whole value of a 206's Content-Range.
  std::string contentRange;
  // An edge that ignores If-Range: the range is served whatever validator the request names.
  bool ignoresIfRange = false;
  // A host as the hosting service's storage is: a request for several ranges is answered with
  // this status and no body (0: the ranges are ignored, as many servers do, and the whole 200
  // sent)...
  int multiRangeStatus = 0;
  // ...and a suffix range ("bytes=-N") with the whole file, a 200.
  bool suffixRangesWhole = false;
  // A host that serves ranges in pieces: a 206 covers at most this many bytes from the first one
  // asked for, and says so truthfully in its Content-Range and Content-Length.
  std::size_t longestRange = std::string::npos;
  // A host that overruns: a 206's Content-Range declares at most this many bytes, while the whole
  // slice asked for is announced in Content-Length and sent, zeros after the declared bytes.
  std::size_t declaredRange = std::string::npos;
  // A host that allows one connection at a time: a request for this path that arrives while
  // another one for it is still being answered gets this status instead (0: no such rule), with
  // `busyRetryAfter` as its Retry-After when not empty. Such a refusal leaves the script where it
  // is.
  int busyWhileServing = 0;
  std::string busyRetryAfter;

  // --- Cuts, stalls and pace ---
  // Deliver the body only up to this offset of the whole body, on every connection: the host
  // always breaks at the same place, and a range that starts past it gets no byte at all.
  std::size_t sendBytes = std::string::npos;
  // Send at most this many body bytes on one connection, counted after range slicing: a host that
  // cuts every connection after so much, so that each resumed request gets further.
  std::size_t cutAfter = std::string::npos;
  // After either limit, the connection is closed without close_notify; or, with this set, kept
  // open and silent until the server stops (also after a whole body).
  bool stallAfterSend = false;
  // Deliver the body in pieces of this size with this pause between them.
  std::size_t pieceSize = 64 * 1024;
  std::chrono::milliseconds pieceDelay{0};
  // A per-connection rate cap, 0 for none: writes are paced in pieces of at most a fiftieth of a
  // second's worth, so that the rate is smooth.
  std::size_t bytesPerSecond = 0;
  // With a rate cap, the first this many body bytes of each connection go at once and only the
  // rest is paced: a token bucket's burst, or nginx's limit_rate_after.
  std::size_t burstBytes = 0;
  // Wait this long before the status line: a slow host.
  std::chrono::milliseconds delayBeforeHead{0};

  static Answer file(std::string body) {
    Answer answer;
    answer.body = std::move(body);
    return answer;
  }
  // A file as an asset host serves it: ranges honoured, with this strong validator ("\"...\"").
  static Answer rangedFile(std::string body, std::string etag) {
    Answer answer = file(std::move(body));
    answer.servesRanges = true;
    answer.etag = std::move(etag);
    return answer;
  }
  static Answer redirect(int status, std::string location) {
    Answer answer;
    answer.status = status;
    answer.headers.emplace_back("Location", std::move(location));
    return answer;
  }
  static Answer error(int status) {
    Answer answer;
    answer.status = status;
    answer.body = "<html><body>error " + std::to_string(status) + "</body></html>";
    return answer;
  }
  // An error page with `Retry-After: <retryAfter>` (seconds or an HTTP date), e.g. 503 or 429.
  static Answer busy(int status, std::string retryAfter) {
    Answer answer = error(status);
    answer.headers.emplace_back("Retry-After", std::move(retryAfter));
    return answer;
  }
};

// One request as the server received and answered it.
struct RequestRecord {
  std::string method;
  std::string path;  // query included
  // Every request header, names in lower case ("range", "if-range", "user-agent"...).
  std::map<std::string, std::string> headers;
  int status = 0;  // the status answered: 200, 206, 416...
  std::size_t bodyBytesSent =
      0;  // body bytes written to the connection (chunk framing not counted)
  std::chrono::steady_clock::time_point arrived;  // when the request had been read
  // When the last of its body went out, whole or not; the time point's default until then.
  std::chrono::steady_clock::time_point bodyEnded;

  // The value of header `name` (lower case), or "" when the request had none.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : std::string();
  }
};

class HttpsServer {
 public:
  // Listens on `address`:`port` (0: any free port) with the certificate chain and key given.
  // Aborts the test program when it cannot, since no test can go on without it.
  HttpsServer(const std::string& chainFile, const std::string& keyFile,
              const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  // Stops promptly, also while connections are stalled, paced or waiting for a slow client.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers every request for `path` (query included) with `answer`; other paths get a 404, or
  // the answer for "*" where one is given, for a test that knows no edition's addresses.
  // Safe while connections are open: those already answering finish with the old answer.
  void on(const std::string& path, Answer answer);
  // Answers successive requests for `path` with `answers` in order; the last one repeats for every
  // later request. Replaces whatever `path` had, and starts again from the first answer.
  void script(const std::string& path, std::vector<Answer> answers);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

  // Requests received since the server started, on any path (clearLog leaves it alone).
  int requests() const { return requests_; }
  // The log of requests since the start or the last clearLog, in the order they arrived. A record
  // of a connection still sending grows as it sends.
  std::vector<RequestRecord> requestLog() const;
  std::vector<RequestRecord> requestsFor(const std::string& path) const;
  // Body bytes sent over all requests in the log.
  std::size_t bodyBytesSent() const;
  void clearLog();

 private:
  struct Route {
    std::vector<std::shared_ptr<const Answer>> answers;
    std::size_t served = 0;
    int answering = 0;  // requests for the path whose answers are still going out
  };

  void acceptLoop();
  void serve(int fd);
  // The TLS handshake and the request head, or "" (or a part) when the client or the server gave
  // up first.
  std::string readHead(SSL* ssl) const;
  // Writes all of `data`; false when the connection failed or the server stops.
  bool sendAll(SSL* ssl, const char* data, std::size_t size) const;
  // The answer for the next request for `path`. While `answering` is true, the request counts as
  // being answered until finishedAnswering(path) is called.
  std::shared_ptr<const Answer> answerFor(const std::string& path, bool& answering);
  void finishedAnswering(const std::string& path);
  // Sleeps until `deadline` unless the server stops first; false when it stops.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;  // guards routes_ and log_ (and the records it points to)
  std::map<std::string, Route> routes_;
  // The route that answers `path`: its own, else "*", else routes_.end(). Takes the lock held.
  std::map<std::string, Route>::iterator routeFor(const std::string& path);
  std::vector<std::shared_ptr<RequestRecord>> log_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tollivane::testing
