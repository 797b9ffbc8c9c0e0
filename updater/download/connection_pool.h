// The connections of one download: starting and stopping them, and what they bring together.
// Which bytes each one fetches is the range plan's; what follows when one ends, the scheduler's.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/download/connection.h"
#include "updater/download/multi_loop.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class ConnectionPool {
 public:
  using Clock = Connection::Clock;

  explicit ConnectionPool(MultiLoop& loop) : loop_(loop) {}
  ~ConnectionPool() { stopAll(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The id the next connection is to have.
  int nextId() const { return nextId_; }
  // Starts a connection for `request` (whose id must be nextId()) at `address`, made from a copy
  // of `pattern`, working for `owner`. Returns libcurl's refusal, or CURLE_OK.
  CURLcode start(ConnectionOwner& owner, const PartRequest& request, const std::string& address,
                 CURL* pattern, const std::string& validator, const TransferSettings& settings);
  // Sends `connection`, stopped for kProxyHop and out of the loop, on to where its redirection
  // led, through that host's own proxy. Returns libcurl's refusal, or CURLE_OK.
  CURLcode sendOn(Connection& connection);
  // `connection` is over and out of the loop: it goes. Nothing of it may be used afterwards.
  // `keptOpen`: its answer ended where it should, so libcurl keeps its TCP and TLS connection
  // for the next request to the host.
  void forget(const Connection& connection, bool keptOpen);
  // How many connections kept open wait for the next requests.
  int keptOpen() const { return keptOpen_; }
  // Stops each connection that `doomed` names, telling `stopped` its id.
  void stopIf(const std::function<bool(const Connection&)>& doomed,
              const std::function<void(int id)>& stopped);
  void stopAll();

  bool empty() const { return connections_.empty(); }
  std::size_t size() const { return connections_.size(); }
  Connection* find(int id) const;
  // The first connection that `test` accepts; null when there is none.
  const Connection* findIf(const std::function<bool(const Connection&)>& test) const;
  // How many connections are receiving the file, `except` left out.
  std::size_t receiving(const Connection* except = nullptr) const;
  // What `connection` brings in bytes a second, once it has a rate over `least` or more; while it
  // is younger, what the fastest of the others brings.
  double rateOf(const Connection& connection, Clock::time_point now, Clock::duration least) const;

 private:
  MultiLoop& loop_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int nextId_ = 0;
  int keptOpen_ = 0;  // connections finished cleanly, not yet taken by a new request
};

}  // namespace tollivane::download
