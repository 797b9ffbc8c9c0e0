// The benchmark's delay line: a TCP relay in front of the stand-in that makes loopback look like
// a distant host, since this machine's kernel has no netem. Every chunk read on one side is
// written to the other half a round trip later, in both directions, and nothing moves on a new
// connection until a whole round trip after it was accepted, as a TCP handshake would take. So a
// client sees one round trip for the connection, one for each TLS exchange and one for each
// request, as on a real link. With --rate, each connection's answers also pass at most that
// fast, as through a link that gives each TCP connection its share: the cap holds across the
// requests of a connection and has no burst at the start of each (nginx's limit_rate lets each
// request send a second's worth at once). With --burst, the first answer bytes of each new
// connection pass at once before the pacing starts, as through a shaper whose bucket is full
// when a connection opens. It does not imitate slow start or loss: a new connection here reaches
// its full rate at once.
//
//   delay_line [--rtt MS] [--rate BYTES [--burst BYTES]] [--silent-after BYTES --silent-nth N]
//              [--log FILE] LISTEN_ADDR PORT UPSTREAM_ADDR PORT
//
// --rtt MS         the round trip to simulate (default 0: a plain relay)
// --rate BYTES     the most bytes a second that reach the client on one connection (default: no
//                  cap)
// --burst BYTES    with --rate: so many answer bytes of each new connection are not paced
//                  (default 0)
// --silent-after BYTES, --silent-nth N
//                  the Nth connection whose answers pass BYTES goes silent there: it stays open
//                  and takes the client's requests, but nothing more reaches the client, as when
//                  a link stops carrying one connection's packets
// --log FILE       one line per connection when it ends (and for those still open when the
//                  relay stops): "conn=ID up=BYTES down=BYTES silent=0|1 open_ms=MS"
//
// At most 16 MiB wait in each direction of a connection; beyond that the relay stops reading from
// that side, as a full TCP window would. Prints "listening" on standard output once it listens,
// and runs until SIGTERM or SIGINT. Exits 2 on wrong usage, 1 when it cannot listen.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxConnections = 256, kChunkBytes = 65536, kPacedChunkBytes = 16384 };
static const size_t kMaxQueued = 16u << 20;

// Bytes read on one side, waiting for their time to be written on the other.
typedef struct Chunk {
  struct Chunk* next;
  double release_ms;
  size_t length;
  size_t offset;
  char data[];
} Chunk;

// One direction of a connection: from `from` to `to`.
typedef struct {
  int from;
  int to;
  Chunk* head;
  Chunk* tail;
  size_t queued;
  uint64_t bytes;
  bool end_seen;          // `from` closed its sending side
  double end_release_ms;  // when that close is passed on
  bool shut;              // and it has been
  double busy_until_ms;   // with --rate: when the link has passed on everything read so far
  uint64_t burst_left;    // with --burst: the bytes that may still pass unpaced
} Pipe;

typedef struct {
  bool used;
  int id;
  double accepted_ms;
  double established_ms;  // accepted + one round trip
  bool silent;
  bool counted;  // already among the connections that passed --silent-after
  Pipe up;       // client to upstream
  Pipe down;     // upstream to client
} Connection;

static volatile sig_atomic_t stopping = 0;
static void OnSignal(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static double NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

static void Usage(void) {
  fprintf(stderr,
          "usage: delay_line [--rtt MS] [--rate BYTES [--burst BYTES]] "
          "[--silent-after BYTES --silent-nth N] [--log FILE] LISTEN_ADDR PORT UPSTREAM_ADDR "
          "PORT\n");
  exit(2);
}

// Parses a whole non-negative number, or exits with the usage.
static long long Number(const char* text) {
  char* end = NULL;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) Usage();
  return value;
}

static struct sockaddr_in Address(const char* host, const char* port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)Number(port));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) Usage();
  return address;
}

static void FreeChunks(Pipe* pipe) {
  while (pipe->head != NULL) {
    Chunk* next = pipe->head->next;
    free(pipe->head);
    pipe->head = next;
  }
  pipe->tail = NULL;
  pipe->queued = 0;
}

static FILE* log_file = NULL;

// Ends both sides of a connection at once and logs it.
static void Close(Connection* connection) {
  if (log_file != NULL) {
    fprintf(log_file, "conn=%d up=%llu down=%llu silent=%d open_ms=%.0f\n", connection->id,
            (unsigned long long)connection->up.bytes, (unsigned long long)connection->down.bytes,
            connection->silent ? 1 : 0, NowMs() - connection->accepted_ms);
    fflush(log_file);
  }
  close(connection->up.from);
  close(connection->up.to);
  FreeChunks(&connection->up);
  FreeChunks(&connection->down);
  connection->used = false;
}

int main(int argc, char** argv) {
  double rtt_ms = 0;
  double rate = 0;
  long long burst = 0;
  long long silent_after = -1;
  long long silent_nth = 0;
  const char* log_path = NULL;
  int arg = 1;
  for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
    if (arg + 1 >= argc) Usage();
    if (strcmp(argv[arg], "--rtt") == 0) {
      rtt_ms = (double)Number(argv[arg + 1]);
    } else if (strcmp(argv[arg], "--rate") == 0) {
      rate = (double)Number(argv[arg + 1]);
    } else if (strcmp(argv[arg], "--burst") == 0) {
      burst = Number(argv[arg + 1]);
    } else if (strcmp(argv[arg], "--silent-after") == 0) {
      silent_after = Number(argv[arg + 1]);
    } else if (strcmp(argv[arg], "--silent-nth") == 0) {
      silent_nth = Number(argv[arg + 1]);
    } else if (strcmp(argv[arg], "--log") == 0) {
      log_path = argv[arg + 1];
    } else {
      Usage();
    }
  }
  if (argc - arg != 4 || (silent_after >= 0) != (silent_nth > 0) || (burst > 0 && rate <= 0)) {
    Usage();
  }
  struct sockaddr_in listen_address = Address(argv[arg], argv[arg + 1]);
  struct sockaddr_in upstream_address = Address(argv[arg + 2], argv[arg + 3]);
  if (log_path != NULL) {
    log_file = fopen(log_path, "w");
    if (log_file == NULL) {
      fprintf(stderr, "delay_line: %s: %s\n", log_path, strerror(errno));
      return 1;
    }
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 ||
      bind(listener, (struct sockaddr*)&listen_address, sizeof listen_address) != 0 ||
      listen(listener, 128) != 0) {
    fprintf(stderr, "delay_line: cannot listen on %s:%s: %s\n", argv[arg], argv[arg + 1],
            strerror(errno));
    return 1;
  }
  printf("listening\n");
  fflush(stdout);

  static Connection connections[kMaxConnections];
  static char buffer[kChunkBytes];
  int next_id = 1;
  long long passed_silent_after = 0;
  while (!stopping) {
    double now = NowMs();
    // Pass on what is due, and a close once everything before it has gone.
    for (int i = 0; i < kMaxConnections; i++) {
      Connection* c = &connections[i];
      if (!c->used) continue;
      bool failed = false;
      Pipe* pipes[2] = {&c->up, &c->down};
      for (int p = 0; p < 2 && !failed; p++) {
        Pipe* pipe = pipes[p];
        while (pipe->head != NULL && pipe->head->release_ms <= now) {
          Chunk* chunk = pipe->head;
          ssize_t n = send(pipe->to, chunk->data + chunk->offset, chunk->length - chunk->offset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            failed = true;
            break;
          }
          chunk->offset += (size_t)n;
          pipe->queued -= (size_t)n;
          if (chunk->offset < chunk->length) break;
          pipe->head = chunk->next;
          if (pipe->head == NULL) pipe->tail = NULL;
          free(chunk);
        }
        if (!failed && pipe->head == NULL && pipe->end_seen && !pipe->shut &&
            pipe->end_release_ms <= now) {
          shutdown(pipe->to, SHUT_WR);
          pipe->shut = true;
        }
      }
      // A silent connection ends only when its client gives up on it.
      if (failed || (c->up.shut && (c->down.shut || c->silent))) Close(c);
    }

    struct pollfd fds[1 + 2 * kMaxConnections];
    Pipe* owners[1 + 2 * kMaxConnections];
    Connection* owner_connections[1 + 2 * kMaxConnections];
    int count = 0;
    fds[count++] = (struct pollfd){.fd = listener, .events = POLLIN};
    double wake_ms = now + 1000;
    for (int i = 0; i < kMaxConnections; i++) {
      Connection* c = &connections[i];
      if (!c->used) continue;
      Pipe* pipes[2] = {&c->up, &c->down};
      for (int p = 0; p < 2; p++) {
        Pipe* pipe = pipes[p];
        short events = 0;
        bool may_read = !pipe->end_seen && pipe->queued < kMaxQueued && !(p == 1 && c->silent);
        if (may_read) events |= POLLIN;
        if (pipe->head != NULL) {
          if (pipe->head->release_ms <= now) {
            // Due but the last send would have blocked: wait until the other side drains.
            events |= POLLOUT;
          } else if (pipe->head->release_ms < wake_ms) {
            wake_ms = pipe->head->release_ms;
          }
        } else if (pipe->end_seen && !pipe->shut && pipe->end_release_ms < wake_ms) {
          wake_ms = pipe->end_release_ms;
        }
        if (events & POLLIN) {
          fds[count] = (struct pollfd){.fd = pipe->from, .events = POLLIN};
          owners[count] = pipe;
          owner_connections[count++] = c;
        }
        if (events & POLLOUT) {
          fds[count] = (struct pollfd){.fd = pipe->to, .events = POLLOUT};
          owners[count] = NULL;
          owner_connections[count++] = c;
        }
      }
    }
    double wait_ms = wake_ms - now;
    int timeout = wait_ms <= 0 ? 0 : (int)wait_ms + 1;
    if (poll(fds, (nfds_t)count, timeout) < 0) {
      if (errno == EINTR) continue;
      perror("delay_line: poll");
      return 1;
    }
    now = NowMs();

    if (fds[0].revents & POLLIN) {
      int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
      int slot = 0;
      while (slot < kMaxConnections && connections[slot].used) slot++;
      if (client >= 0 && slot == kMaxConnections) close(client);
      if (client >= 0 && slot < kMaxConnections) {
        // The upstream is on this machine: connecting to it takes no time worth simulating.
        int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream < 0 ||
            connect(upstream, (struct sockaddr*)&upstream_address, sizeof upstream_address) != 0) {
          fprintf(stderr, "delay_line: cannot reach the upstream: %s\n", strerror(errno));
          if (upstream >= 0) close(upstream);
          close(client);
        } else {
          fcntl(upstream, F_SETFL, fcntl(upstream, F_GETFL) | O_NONBLOCK);
          setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          Connection* c = &connections[slot];
          memset(c, 0, sizeof *c);
          c->used = true;
          c->id = next_id++;
          c->accepted_ms = now;
          c->established_ms = now + rtt_ms;
          c->up.from = client;
          c->up.to = upstream;
          c->down.from = upstream;
          c->down.to = client;
          c->down.burst_left = (uint64_t)burst;
        }
      }
    }

    for (int f = 1; f < count; f++) {
      Pipe* pipe = owners[f];
      Connection* c = owner_connections[f];
      if (pipe == NULL || !c->used || !(fds[f].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Paced answers are read in small pieces, so that they reach the client smoothly.
      bool paced = pipe == &c->down && rate > 0;
      ssize_t n = recv(pipe->from, buffer, paced ? kPacedChunkBytes : sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        Close(c);  // a reset on either side ends the whole connection, as it would end-to-end
        continue;
      }
      // Nothing moves before the connection is established; then everything takes half a trip,
      // and paced answers also wait for the link to pass on what came before them, except for
      // what is left of the connection's burst.
      double start = now > c->established_ms ? now : c->established_ms;
      if (paced) {
        if (pipe->busy_until_ms > start) start = pipe->busy_until_ms;
        uint64_t unpaced = (uint64_t)n < pipe->burst_left ? (uint64_t)n : pipe->burst_left;
        pipe->burst_left -= unpaced;
        if (n > 0) start += (double)((uint64_t)n - unpaced) * 1e3 / rate;
        pipe->busy_until_ms = start;
      }
      double release = start + rtt_ms / 2;
      if (n == 0) {
        pipe->end_seen = true;
        pipe->end_release_ms = release;
        continue;
      }
      size_t length = (size_t)n;
      if (pipe == &c->down && silent_after >= 0 && !c->counted &&
          pipe->bytes + length > (uint64_t)silent_after) {
        c->counted = true;
        if (++passed_silent_after == silent_nth) {
          // Up to the threshold still arrives; everything after it is lost.
          length = (size_t)((uint64_t)silent_after - pipe->bytes);
          c->silent = true;
        }
      }
      pipe->bytes += (uint64_t)n;
      if (length == 0) continue;
      Chunk* chunk = malloc(sizeof(Chunk) + length);
      if (chunk == NULL) {
        Close(c);
        continue;
      }
      chunk->next = NULL;
      chunk->release_ms = release;
      chunk->length = length;
      chunk->offset = 0;
      memcpy(chunk->data, buffer, length);
      if (pipe->tail != NULL) {
        pipe->tail->next = chunk;
      } else {
        pipe->head = chunk;
      }
      pipe->tail = chunk;
      pipe->queued += length;
    }
  }
  for (int i = 0; i < kMaxConnections; i++) {
    if (connections[i].used) Close(&connections[i]);
  }
  return 0;
}
