#include "updater/download/connection_pool.h"

#include <algorithm>

namespace tollivane::download {

CURLcode ConnectionPool::start(ConnectionOwner& owner, const PartRequest& request,
                               const std::string& address, CURL* pattern,
                               const std::string& validator, const TransferSettings& settings) {
  ++nextId_;
  if (keptOpen_ > 0) --keptOpen_;
  auto connection = std::make_unique<Connection>(owner, request);
  CURLcode code = connection->prepare(pattern, address, validator, settings);
  if (code == CURLE_OK) code = loop_.add(connection->easy(), *connection);
  if (code == CURLE_OK) connections_.push_back(std::move(connection));
  return code;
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

void ConnectionPool::stopIf(const std::function<bool(const Connection&)>& doomed,
                            const std::function<void(int id)>& stopped) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!doomed(**it)) {
      ++it;
      continue;
    }
    loop_.remove((*it)->easy());
    const int id = (*it)->request().id;
    it = connections_.erase(it);
    stopped(id);
  }
}

void ConnectionPool::stopAll() {
  keptOpen_ = 0;
  for (const auto& connection : connections_) loop_.remove(connection->easy());
  connections_.clear();
}

Connection* ConnectionPool::find(int id) const {
  for (const auto& connection : connections_) {
    if (connection->request().id == id) return connection.get();
  }
  return nullptr;
}

const Connection* ConnectionPool::findIf(const std::function<bool(const Connection&)>& test) const {
  for (const auto& connection : connections_) {
    if (test(*connection)) return connection.get();
  }
  return nullptr;
}

std::size_t ConnectionPool::receiving(const Connection* except) const {
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [except](const auto& connection) {
        return connection.get() != except && connection->receiving();
      }));
}

double ConnectionPool::rateOf(const Connection& connection, Clock::time_point now,
                              Clock::duration least) const {
  Clock::duration over{};
  const double own = connection.bytesPerSecond(now, over);
  if (own > 0 && over >= least) return own;
  // A connection too young to have a rate of its own goes as fast as the others.
  double others = 0;
  for (const auto& other : connections_) {
    if (other.get() != &connection) others = std::max(others, other->bytesPerSecond(now, over));
  }
  return others;
}

}  // namespace tollivane::download
