// How a download goes about its work: the certificates it trusts, its patience, its listeners,
// how many connections it opens and what it asks the publisher. The programs keep the defaults;
// the tests shorten the waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "updater/download/events.h"
#include "updater/download/proxy_route.h"
#include "updater/download/retry_policy.h"
#include "updater/download/share_policy.h"

namespace tollivane {

// What the publisher says about the file, asked of the hosting service's API beside the download
// and never in its way: whatever goes wrong there only means nothing is known.
struct PublisherQuery {
  std::string recordAddress;  // the release's record; empty: nothing is asked or checked
  std::string tag;            // the release's tag; a record of another tag says nothing
  std::string assetName;      // the file's name among the release's files
  std::string recentAddress;  // the latest releases, asked when the build does not exist
  std::string tagPrefix;      // what the publisher's tags have in front of a version
  std::string userAgent;      // the API refuses requests that do not say who asks
  std::chrono::milliseconds limit{10 * 1000};  // for each request as a whole
};

struct TransferSettings {
  // Certificates to trust instead of the system's; empty for the system's own.
  std::string caBundle;
  // A connection that receives nothing for this long, or cannot connect within it, has stalled.
  long stallSeconds = 60;
  ProgressListener* progress = nullptr;
  RetryListener* retries = nullptr;
  download::RetrySettings retry;
  // Connections to the asset host at once, when it serves ranges of a file this large.
  int maxConnections = 4;
  std::uint64_t parallelMinimum = 8 * 1024 * 1024;
  // A connection that joins takes half of a part still wanted, if that half is this large.
  std::uint64_t smallestSplit = 64 * 1024;
  // When more connections pay and when a part is worth sharing.
  download::ShareSettings share;
  // Once every byte has arrived, the wait for the publisher's digest is told after this long.
  std::chrono::milliseconds digestWaitTold{1000};
  PublisherQuery publisher;
  // Which proxy each connection goes through; null: no proxy is set on the requests and none is
  // named in a failure. runTransfer puts in what the player's system says, read when it starts.
  std::shared_ptr<ProxyRouter> proxies;
};

}  // namespace tollivane
