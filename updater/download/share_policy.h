// How a download shares its file among connections, decided from what the connections bring
// rather than from fixed thresholds: which part is worth sharing with an idle connection, how
// uneven the parts are made, and when a silent connection's part is taken over (whether more
// connections pay at all is ShareTrial's). Pure rules, with the measurements passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "updater/transfer_settings.h"

namespace tollivane::download {

class SharePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharePolicy(const ShareSettings& settings = {}) : settings_(settings) {}

  // A round trip to the asset host, as the first connection's handshake measured it.
  void setRoundTrip(Clock::duration roundTrip) { roundTrip_ = roundTrip; }
  Clock::duration roundTrip() const { return roundTrip_; }

  // Whether another request should take half of what an owner bringing `rate` bytes a second
  // still wants, `wanted` bytes: when the owner would need longer than twice what the request
  // costs before its first byte. That is a round trip over a connection kept open, or three for a
  // new one (TCP, TLS and the request), besides the request's own cost (the handshake's work and
  // what is on its way to the owner).
  bool worthSharing(std::uint64_t wanted, double rate, bool overOpenConnection) const;
  // The share of a part's rest that the connection splitting it takes, from the owner's `rate`
  // and the rate at which the file is hashed for its digest (0: it is not). The file's digest
  // can only follow its beginning: a part is hashed once all before it is held. So the owner,
  // nearer the beginning, is left a little less than half and finishes first, by about the time
  // the taker's bytes take to hash; the digest is then ready soon after the last byte rather than
  // a whole file's hashing later.
  static double takerShare(double rate, double hashRate);
  // Where the parts of `connections` connections begin when they first share a file of `size`
  // bytes, of which the first connection, still bringing `rate` bytes a second, already holds
  // `held`: the first one's part is the file's beginning, and the others' begin at the offsets
  // returned, in order. For the same reason as takerShare each part is a little larger than the
  // one before, so that they end one after the other, each later by about the time the next part
  // takes to hash.
  static std::vector<std::uint64_t> firstParts(std::uint64_t size, std::uint64_t held,
                                               int connections, double rate, double hashRate);
  // Whether a connection that brought nothing for `quietFor` holds its part no longer. One that
  // has brought nothing at all is also allowed the round trips of its handshake and request.
  bool isSilent(Clock::duration quietFor, bool broughtAny) const;

 private:
  ShareSettings settings_;
  Clock::duration roundTrip_{};
};

}  // namespace tollivane::download
