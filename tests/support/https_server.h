// A small HTTPS server for the tests, on loopback, with answers the test chooses: files,
// redirections, error statuses, bodies that break off or stall, and slow deliveries.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tollivane::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Send only this many bytes of the body (its full length is still announced), then...
  std::size_t sendBytes = std::string::npos;
  // ...close the connection, or keep it open and silent until the server stops.
  bool stallAfterSend = false;
  // Deliver the body in pieces of this size with this pause between them.
  std::size_t pieceSize = 64 * 1024;
  std::chrono::milliseconds pieceDelay{0};

  static Answer file(std::string body) {
    Answer answer;
    answer.body = std::move(body);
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
};

class HttpsServer {
 public:
  // Listens on `address`:`port` (0: any free port) with the certificate chain and key given.
  // Aborts the test program when it cannot, since no test can go on without it.
  HttpsServer(const std::string& chainFile, const std::string& keyFile,
              const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers requests for `path` (query included) with `answer`; other paths get a 404.
  void on(const std::string& path, Answer answer);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // Requests received so far, on any path.
  int requests() const { return requests_; }

 private:
  void acceptLoop();
  void serve(int fd);
  Answer answerFor(const std::string& path);

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tollivane::testing
