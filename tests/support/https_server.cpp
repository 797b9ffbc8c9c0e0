#include "tests/support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tollivane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test server: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool sendAll(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int sent = SSL_write(ssl, data, static_cast<int>(size));
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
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
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listener_, 64) != 0) {
    fail("cannot listen on " + address + ":" + std::to_string(port));
  }
  socklen_t length = sizeof where;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
  port_ = ntohs(where.sin_port);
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
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://" + address_ + ":" + std::to_string(port_) + path;
}

Answer HttpsServer::answerFor(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = answers_.find(path);
  return found != answers_.end() ? found->second : Answer::error(404);
}

void HttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back(&HttpsServer::serve, this, fd);
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
  }
  const std::size_t pathStart = request.find(' ');
  const std::size_t pathEnd = request.find(' ', pathStart + 1);
  if (pathStart != std::string::npos && pathEnd != std::string::npos) {
    ++requests_;
    const Answer answer = answerFor(request.substr(pathStart + 1, pathEnd - pathStart - 1));
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) +
                       "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    bool open = sendAll(ssl, head.data(), head.size());
    const std::size_t toSend = std::min(answer.sendBytes, answer.body.size());
    for (std::size_t sent = 0; open && sent < toSend && !stopping_;) {
      const std::size_t piece = std::min(answer.pieceSize, toSend - sent);
      open = sendAll(ssl, answer.body.data() + sent, piece);
      sent += piece;
      if (answer.pieceDelay.count() > 0 && sent < toSend) {
        std::this_thread::sleep_for(answer.pieceDelay);
      }
    }
    while (open && answer.stallAfterSend && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (open && toSend == answer.body.size()) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace tollivane::testing
