#include "tests/support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/serving.h"

namespace tollivane::testing {
namespace {

// How long a wait may last before the stop flag is looked at again.
constexpr int kPatienceMs = 50;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "connect proxy: %s\n", why.c_str());
  std::abort();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  return where;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t now = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (now <= 0) return false;
    sent += static_cast<std::size_t>(now);
  }
  return true;
}

std::string reasonOf(int status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 502:
      return "Bad Gateway";
    default:
      return "Refused";
  }
}

// `text` decoded from base64; what cannot be decoded is left out.
std::string fromBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  unsigned bits = 0;
  int held = 0;
  for (const char c : text) {
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      decoded += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return decoded;
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t targetPort, int refuseWith, std::uint16_t port)
    : ConnectProxy(targetPort, Speaks::kConnect, refuseWith, port) {}

ConnectProxy::ConnectProxy(std::uint16_t targetPort, Speaks speaks, int refuseWith,
                           std::uint16_t port)
    : targetPort_(targetPort), refuseWith_(refuseWith), speaks_(speaks) {
  signal(SIGPIPE, SIG_IGN);
  listener_ = listenOn("127.0.0.1", port, port_);
  if (listener_ < 0) fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  acceptor_ = std::thread(&ConnectProxy::acceptLoop, this);
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  close(listener_);
}

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<std::string> ConnectProxy::basicLogins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logins_;
}

void ConnectProxy::neverAnswer(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  silentFor_ = target;
}

void ConnectProxy::note(std::string line, std::string login) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(std::move(line));
  if (!login.empty()) logins_.push_back(std::move(login));
}

int ConnectProxy::connectTarget() const {
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in where = loopback(targetPort_);
  if (connect(upstream, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
    return upstream;
  }
  close(upstream);
  return -1;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, kPatienceMs) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (speaks_ == Speaks::kSocks5) {
      connections_.emplace_back(&ConnectProxy::serveSocks, this, fd);
    } else {
      connections_.emplace_back(&ConnectProxy::serve, this, fd);
    }
  }
}

void ConnectProxy::serve(int client) {
  std::string buffer;
  // A refused client may ask again on the same connection, with a login this time.
  while (!stopping_) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos && !stopping_) {
      pollfd ready{client, POLLIN, 0};
      if (poll(&ready, 1, kPatienceMs) <= 0) continue;
      char chunk[4096];
      const ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) {
        close(client);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      // What is no HTTP request (a TLS handshake, a SOCKS greeting) is refused at once, as
      // HTTP proxies refuse it.
      if (!std::isupper(static_cast<unsigned char>(buffer[0]))) {
        note("not HTTP");
        sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        close(client);
        return;
      }
    }
    if (stopping_) break;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::istringstream lines(head);
    std::string method, target, entry, line, login;
    lines >> method >> target;
    entry = method + " " + target;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      const std::string name = "proxy-authorization:";
      std::string lower = line.substr(0, name.size());
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != name) continue;
      std::istringstream value(line.substr(name.size()));
      std::string scheme, credentials;
      value >> scheme >> credentials;
      entry += " auth=" + scheme;
      if (scheme == "Basic") login = fromBase64(credentials);
    }
    note(entry, login);
    bool silent = speaks_ == Speaks::kNeverAnswers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      silent = silent || (method == "CONNECT" && target == silentFor_);
    }
    if (silent) {
      // Silent until the client gives up or the proxy stops.
      while (!stopping_) {
        pollfd ready{client, POLLIN, 0};
        if (poll(&ready, 1, kPatienceMs) <= 0) continue;
        char chunk[256];
        if (recv(client, chunk, sizeof chunk, 0) <= 0) break;
      }
      break;
    }
    if (method != "CONNECT" || refuseWith_ != 0) {
      const int status = method != "CONNECT" ? 405 : refuseWith_;
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
      if (status == 407) {
        answer +=
            "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
            "Proxy-Authenticate: Basic realm=\"stand-in\"\r\n";
      }
      answer += "Content-Length: 0\r\n\r\n";
      if (!sendAll(client, answer)) break;
      continue;
    }
    const int upstream = connectTarget();
    if (upstream < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    // Like many proxies, the answer has neither a length nor a body: the tunnel follows.
    if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (buffer.empty() || sendAll(upstream, buffer))) {
      relay(client, upstream);
    }
    close(upstream);
    break;
  }
  close(client);
}

// RFC 1928: a greeting offering methods, the choice of none, a request for a host and port, the
// reply; then the tunnel.
void ConnectProxy::serveSocks(int client) {
  std::string received;
  // Reads until `received` holds `size` bytes; false when the client or the proxy stops first.
  const auto readUpTo = [this, client, &received](std::size_t size) {
    while (received.size() < size && !stopping_) {
      pollfd ready{client, POLLIN, 0};
      if (poll(&ready, 1, kPatienceMs) <= 0) continue;
      char chunk[512];
      const ssize_t got = recv(client, chunk, std::min(sizeof chunk, size - received.size()), 0);
      if (got <= 0) return false;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received.size() >= size;
  };
  const auto byte = [&received](std::size_t at) {
    return static_cast<unsigned char>(received[at]);
  };
  if (!readUpTo(2) || byte(0) != 5) {
    // An HTTP client's CONNECT, or a SOCKS 4 greeting: a SOCKS 5 server closes at once.
    if (!received.empty()) note("not SOCKS");
    close(client);
    return;
  }
  if (!readUpTo(2 + byte(1)) || !sendAll(client, std::string("\x05\x00", 2)) ||
      !readUpTo(2 + byte(1) + 5)) {
    close(client);
    return;
  }
  const std::size_t request = 2 + byte(1);
  const unsigned type = byte(request + 3);
  std::size_t addressSize = type == 1 ? 4 : type == 4 ? 16 : byte(request + 4) + 1;
  if (!readUpTo(request + 4 + addressSize + 2)) {
    close(client);
    return;
  }
  std::string host;
  if (type == 3) {
    host = received.substr(request + 5, addressSize - 1);
  } else if (type == 1) {
    for (std::size_t i = 0; i < 4; ++i)
      host += (i ? "." : "") + std::to_string(byte(request + 4 + i));
  } else {
    host = "[ipv6]";
  }
  const std::size_t portAt = request + 4 + addressSize;
  note("SOCKS5 " + host + ":" + std::to_string(byte(portAt) * 256 + byte(portAt + 1)));
  const int upstream = refuseWith_ != 0 ? -1 : connectTarget();
  const unsigned char code = refuseWith_ != 0 ? static_cast<unsigned char>(refuseWith_)
                             : upstream < 0   ? 5
                                              : 0;
  const std::string reply{
      '\x05', static_cast<char>(code), '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01', '\x00',
      '\x00'};
  if (sendAll(client, reply) && upstream >= 0 &&
      (received.size() == portAt + 2 || sendAll(upstream, received.substr(portAt + 2)))) {
    relay(client, upstream);
  }
  if (upstream >= 0) close(upstream);
  close(client);
}

void ConnectProxy::relay(int client, int target) const {
  pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
  char chunk[64 * 1024];
  while (!stopping_) {
    if (poll(ends, 2, kPatienceMs) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (ends[side].revents == 0) continue;
      const ssize_t got = recv(ends[side].fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      if (!sendAll(ends[1 - side].fd, std::string(chunk, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace tollivane::testing
