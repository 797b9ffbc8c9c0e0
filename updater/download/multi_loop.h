// The one libcurl multi loop of the program: every request of a download, the file's parts and
// the API's answers alike, runs in it on the calling thread.
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace tollivane::download {

// A request that runs in the loop and is told when it is over.
class LoopRequest {
 public:
  // The request is over with libcurl's `code`. Its handle has already left the loop, so the
  // request may be destroyed from here.
  virtual void finished(CURLcode code) = 0;

 protected:
  ~LoopRequest() = default;
};

class MultiLoop {
 public:
  MultiLoop();
  ~MultiLoop();
  MultiLoop(const MultiLoop&) = delete;
  MultiLoop& operator=(const MultiLoop&) = delete;

  // Whether libcurl could make the multi handle; nothing can be added when it could not.
  bool ready() const { return multi_ != nullptr; }
  // At most `maxConnections` connections to one host at once, each a TCP connection of its own.
  void setMaxConnectionsPerHost(int maxConnections);

  // Starts `easy`, whose options are all set, on behalf of `request`, which is told when it is
  // over. Returns libcurl's refusal, or CURLE_OK.
  CURLcode add(CURL* easy, LoopRequest& request);
  // Stops `easy` where it is, without telling its request. Safe for a handle not in the loop.
  void remove(CURL* easy);

  // Moves every request along, tells those that are over, and when none was, waits up to
  // `longest` for something to happen. Returns whether some request was told it is over.
  bool step(std::chrono::milliseconds longest);

 private:
  CURLM* multi_;
};

}  // namespace tollivane::download
