#include "updater/download/multi_loop.h"

#include <algorithm>

namespace tollivane::download {

MultiLoop::MultiLoop() : multi_(curl_multi_init()) {}

MultiLoop::~MultiLoop() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void MultiLoop::setMaxConnectionsPerHost(int maxConnections) {
  if (multi_ == nullptr) return;
  // Only a hint for libcurl's queue: the download itself never asks for more at once.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(maxConnections, 1)));
}

CURLcode MultiLoop::add(CURL* easy, LoopRequest& request) {
  if (multi_ == nullptr) return CURLE_OUT_OF_MEMORY;
  void* self = &request;
  const CURLcode code = curl_easy_setopt(easy, CURLOPT_PRIVATE, self);
  if (code != CURLE_OK) return code;
  return curl_multi_add_handle(multi_, easy) == CURLM_OK ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

void MultiLoop::remove(CURL* easy) {
  // Removing a handle also drops any message about it still queued, so a request stopped while
  // another is told it is over is never told itself.
  if (multi_ != nullptr && easy != nullptr) curl_multi_remove_handle(multi_, easy);
}

bool MultiLoop::step(std::chrono::milliseconds longest) {
  if (multi_ == nullptr) return false;
  int running = 0;
  curl_multi_perform(multi_, &running);
  bool told = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    void* request = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
    curl_multi_remove_handle(multi_, easy);
    if (request != nullptr) static_cast<LoopRequest*>(request)->finished(code);
    told = true;
  }
  if (!told && longest.count() > 0) {
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(longest.count()), nullptr);
  }
  return told;
}

}  // namespace tollivane::download
