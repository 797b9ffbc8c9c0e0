// One request of a download: its easy handle and headers, the head of its answer, and what it
// has brought. It takes the body from libcurl, keeps to the range its answer declared, and tells
// its owner, which decides what the answer means and where its bytes go.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "updater/download/connection_facts.h"
#include "updater/download/multi_loop.h"
#include "updater/download/response_head.h"
#include "updater/download/verdicts.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class Connection;

// The download a connection works for.
class ConnectionOwner {
 public:
  // The head of the connection's final answer has arrived: whether its body is to be taken.
  virtual HeadVerdict onHead(Connection& connection) = 0;
  // `size` bytes of the file that belong at `offset` arrived. Returns how many were taken; fewer
  // end the connection (the owner says why with stopBecause, or it reached the end of its part).
  virtual std::size_t onBytes(Connection& connection, std::uint64_t offset, const char* data,
                              std::size_t size) = 0;
  // The connection is over and out of the loop; the owner may destroy it from here.
  virtual void onEnd(Connection& connection, CURLcode code) = 0;

 protected:
  ~ConnectionOwner() = default;
};

// What a connection asks for.
struct PartRequest {
  int id = 0;
  bool ranged = false;     // it asks for the bytes from `from` on, not the whole file
  std::uint64_t from = 0;  // where its first byte belongs in the file
  std::uint64_t to = 0;    // the end of what it asks for, when ranged and bounded; else 0
  // It starts at the release address, not the asset host's; the pool also sends it there while
  // it does not know where the release address leads.
  bool viaRelease = true;
  bool joined = false;  // it took its part from a connection that was receiving the file
  // It only asks the release address where the file is: the redirection is its answer, and it
  // takes no file's body (see redirectAddress).
  bool probe = false;
};

class Connection final : public LoopRequest {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ConnectionOwner& owner, const PartRequest& request);
  // Releases the handle, which must be out of the loop by now.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the request from a copy of `pattern`: `address`, and for a ranged one the range and
  // If-Range `validator` (none while it is empty), sent through the player's proxy as `settings`
  // have it; `settings` must outlive the connection. Returns libcurl's refusal, or CURLE_OK; a
  // refused connection is not to be added to the loop.
  CURLcode prepare(CURL* pattern, const std::string& address, const std::string& validator,
                   const TransferSettings& settings);
  // After a stop for kProxyHop: makes the same request, its range kept, to where the redirection
  // led, through that address's own proxy. Returns libcurl's refusal, or CURLE_OK; the
  // connection is then to be added to the loop again.
  CURLcode goOn();
  CURL* easy() const { return easy_; }
  const PartRequest& request() const { return request_; }
  const ResponseHead& head() const { return head_; }
  // The address its answer came from, after redirections; empty when libcurl cannot tell.
  std::string effectiveAddress() const;
  // Where the redirection that answered a probe leads; empty when it was not one.
  std::string redirectAddress() const;

  // Its ranged request was answered with the whole file (a 200), which the owner takes: its body
  // is the file from byte 0 on, as a whole file's request's would be. Call it from onHead.
  void answeredWhole();
  // The owner ends the connection for `stop` (kWriteFailed with the system's `error`).
  void stopBecause(Stop stop, int error = 0);
  // Its answer's head was accepted and nothing has ended it yet: it is receiving the file.
  bool receiving() const { return accepted_ && outcome_.stop == Stop::kNone; }
  // Bytes of the file it delivered.
  std::uint64_t delivered() const { return brought_.delivered; }
  // Of the bytes it delivered, `count` more were bytes the download never held before.
  void addNewBytes(std::uint64_t count) { brought_.newBytes += count; }
  // A round trip to the host, as its TCP handshake and the wait for its answer measured it.
  Clock::duration roundTrip() const;
  // How many redirections its request followed. libcurl adds up the times of every step, so
  // roundTrip() of a request that was redirected spans as many round trips as steps.
  long redirections() const;

  // What the part dealer knows of it.
  ConnectionFacts facts() const;
  // The facts of its end, as far as the connection knows them.
  EndFacts endFacts(CURLcode code) const;

  void finished(CURLcode code) override { owner_.onEnd(*this, code); }

 private:
  struct Outcome {
    Stop stop = Stop::kNone;
    long refusedStatus = 0;
    int writeError = 0;
    std::string hopTo;  // for kProxyHop: where the redirection leads
  };

  static std::size_t takeHeader(char* data, std::size_t itemSize, std::size_t itemCount,
                                void* self);
  static std::size_t takeBody(char* data, std::size_t itemSize, std::size_t itemCount, void* self);
  std::size_t onHeaderLine(std::string_view line);
  std::size_t onBody(const char* data, std::size_t size);
  // Whether a redirection from `from` to `to` leads to a host reached another way (through
  // another proxy, or none) than libcurl, which keeps the proxy it started with, would follow it,
  // or to another host through a proxy.
  bool reachedAnotherWay(const std::string& from, const std::string& to) const;

  ConnectionOwner& owner_;
  PartRequest request_;
  const TransferSettings* settings_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  ResponseHead head_;
  bool accepted_ = false;
  std::uint64_t declaredEnd_ = 0;  // a 206's Content-Range end, past its last byte; 0: none
  Outcome outcome_;
  int hops_ = 0;  // how often it went on to another proxy's host
  Brought brought_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace tollivane::download
