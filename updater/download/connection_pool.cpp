#include "updater/download/connection_pool.h"

#include <algorithm>

namespace tollivane::download {

CURLcode ConnectionPool::start(ConnectionOwner& owner, PartRequest request,
                               const std::string& validator) {
  ++nextId_;
  if (keptOpen_ > 0) --keptOpen_;
  request.viaRelease = request.viaRelease || assetAddress_.empty();
  auto connection = std::make_unique<Connection>(owner, request);
  CURLcode code = connection->prepare(pattern_, request.viaRelease ? address_ : assetAddress_,
                                      validator, settings_);
  if (code == CURLE_OK) code = loop_.add(connection->easy(), *connection);
  if (code == CURLE_OK) connections_.push_back(std::move(connection));
  return code;
}

void ConnectionPool::answered(const Connection& connection) {
  if (!connection.request().viaRelease) return;
  std::string address = connection.effectiveAddress();
  if (!address.empty()) assetAddress_ = std::move(address);
}

CURLcode ConnectionPool::sendOn(Connection& connection) {
  const CURLcode code = connection.goOn();
  return code == CURLE_OK ? loop_.add(connection.easy(), connection) : code;
}

void ConnectionPool::forget(const Connection& connection, bool keptOpen) {
  if (keptOpen) ++keptOpen_;
  connections_.erase(
      std::find_if(connections_.begin(), connections_.end(),
                   [&connection](const auto& owned) { return owned.get() == &connection; }));
}

void ConnectionPool::stop(int id) {
  const auto found =
      std::find_if(connections_.begin(), connections_.end(),
                   [id](const auto& connection) { return connection->request().id == id; });
  if (found == connections_.end()) return;
  loop_.remove((*found)->easy());
  connections_.erase(found);
}

void ConnectionPool::stopAll() {
  keptOpen_ = 0;
  for (const auto& connection : connections_) loop_.remove(connection->easy());
  connections_.clear();
}

std::size_t ConnectionPool::receiving(const Connection* except) const {
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [except](const auto& connection) {
        return connection.get() != except && !connection->request().probe &&
               connection->receiving();
      }));
}

Connections ConnectionPool::facts(const Connection* except) const {
  Connections facts;
  facts.reserve(connections_.size());
  for (const auto& connection : connections_) {
    // A probe carries no part of the file: the dealer has nothing to deal with it.
    if (connection.get() != except && !connection->request().probe) {
      facts.push_back(connection->facts());
    }
  }
  return facts;
}

}  // namespace tollivane::download
