// The connections of one download: starting them where they are to go, stopping them, and what
// they bring together. Which bytes each one fetches is the part dealer's; what follows when one
// ends, the scheduler's.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "updater/download/connection.h"
#include "updater/download/connection_facts.h"
#include "updater/download/multi_loop.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class ConnectionPool {
 public:
  // Connections are made from copies of `pattern` and run in `loop`, for the file at the release
  // address `address`; all of them, and `settings`, must outlive the pool.
  ConnectionPool(MultiLoop& loop, CURL* pattern, const std::string& address,
                 const TransferSettings& settings)
      : loop_(loop), pattern_(pattern), address_(address), settings_(settings) {}
  ~ConnectionPool() { stopAll(); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The id the next connection is to have.
  int nextId() const { return nextId_; }
  // Starts a connection for `request`, whose id must be nextId(), working for `owner`, with
  // `validator` in its If-Range. A request that does not ask for the release address
  // (request.viaRelease) goes straight to where the release address led, while that is known;
  // any other starts over from the release address, since the asset host's address is signed and
  // expires. Returns libcurl's refusal, or CURLE_OK.
  CURLcode start(ConnectionOwner& owner, PartRequest request, const std::string& validator);
  // The head of `connection`'s answer was accepted: when it started at the release address,
  // where that led is where joining connections go from now on.
  void answered(const Connection& connection);
  // The asset host's signed address has expired: a fresh one comes through the release address.
  void renewAddress() { assetAddress_.clear(); }
  // A probe found that the release address leads to `address` (none when empty).
  void learnAddress(std::string address) {
    if (!address.empty()) assetAddress_ = std::move(address);
  }
  // Sends `connection`, stopped for kProxyHop and out of the loop, on to where its redirection
  // led, through that host's own proxy. Returns libcurl's refusal, or CURLE_OK.
  CURLcode sendOn(Connection& connection);
  // Whether the host of `failed`, a route whose proxy could not carry a request, goes on through
  // the next proxy its settings name (ProxyRouter::passOver); false when no proxy is set.
  bool passOver(const ProxyRoute& failed) {
    return settings_.proxies != nullptr && settings_.proxies->passOver(failed);
  }
  // `connection` is over and out of the loop: it goes. Nothing of it may be used afterwards.
  // `keptOpen`: its answer ended where it should, so libcurl keeps its TCP and TLS connection
  // for the next request to the host.
  void forget(const Connection& connection, bool keptOpen);
  // How many connections kept open wait for the next requests.
  int keptOpen() const { return keptOpen_; }
  // Stops connection `id` where it is, without telling it.
  void stop(int id);
  void stopAll();

  bool empty() const { return connections_.empty(); }
  std::size_t size() const { return connections_.size(); }
  // How many connections are receiving the file, `except` left out.
  std::size_t receiving(const Connection* except = nullptr) const;
  // What the dealer knows of each connection, in the order they started, `except` left out.
  Connections facts(const Connection* except = nullptr) const;

 private:
  MultiLoop& loop_;
  CURL* pattern_;
  const std::string& address_;
  const TransferSettings& settings_;
  std::string assetAddress_;  // where the release address led, while it serves
  std::vector<std::unique_ptr<Connection>> connections_;
  int nextId_ = 0;
  int keptOpen_ = 0;  // connections finished cleanly, not yet taken by a new request
};

}  // namespace tollivane::download
