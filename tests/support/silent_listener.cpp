// A server that takes connections and never answers, for catching a program in the middle of a
// download:
//
//   silent_listener PORT
//
// Listens on 127.0.0.1:PORT, writes "listening" once it does, then "accepted" for each connection
// it takes, and keeps every connection open and silent. Runs until it is killed or its standard
// output is closed; exits 1 with a message when it cannot listen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: silent_listener PORT\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("silent_listener");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<int> connections;  // held open, never read or written
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    connections.push_back(connection);
    if (std::printf("accepted\n") < 0 || std::fflush(stdout) != 0) return 0;
  }
}
