// How a download goes about its work: the certificates it trusts, its patience, its listeners,
// how many connections it opens and what it asks the publisher. The programs keep the defaults;
// the tests shorten the waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "updater/platform/hold_policy.h"
#include "updater/proxy_route.h"
#include "updater/transfer_events.h"

namespace tollivane {
namespace download {

// When a download that met a fault is tried again (download/retry_policy.h applies it).
struct RetrySettings {
  // Fruitless retries in a row before the download is given up.
  int maxFruitlessRetries = 5;
  // Retries after an attempt that stalled (nothing arrived for the stall limit), in a row.
  int maxStallRetries = 2;
  // The first back-off; each fruitless retry in a row waits twice as long as the one before.
  std::chrono::milliseconds backoffUnit{1000};
  // The longest wait a server's Retry-After can ask for; it never shortens the back-off.
  std::chrono::milliseconds longestRetryAfter{60 * 1000};
  // No retry starts later than this after the first attempt of a fruitless streak began, so that
  // a run that meets nothing but faults ends within a few minutes, stalls included.
  std::chrono::milliseconds longestStreak{150 * 1000};
  // An attempt that brought at least this many new bytes, or the rest of its part, was fruitful.
  std::uint64_t fruitfulBytes = 1024 * 1024;
};

// How a file is shared among connections (download/share_policy.h applies it).
struct ShareSettings {
  // The least trial of several connections against one: at least this long, and four round trips.
  std::chrono::milliseconds trial{150};
  // Several connections pay only when together they bring this many times what one brought:
  // where each is held to its own pace four bring about four times as much, where they share one
  // bottleneck about as much as one, a little more while the first was still gathering speed.
  double leastGain = 2.0;
  // Where one connection was found to be all the line takes, more are tried again after this
  // long alone, then after twice as long each time...
  std::chrono::milliseconds retrialAfter{1500};
  // ...while the rest of the file would take longer than this at the one connection's pace.
  std::chrono::milliseconds retrialWorth{3000};
  // What a request over a new connection costs besides the line's round trips (a handshake's
  // work, the bytes already on their way to the owner it takes from)...
  std::chrono::milliseconds requestCost{25};
  // ...and over a connection kept open, where no handshake is made: the bytes on their way.
  std::chrono::milliseconds reuseCost{5};
  // A connection that brought nothing for this long, and four round trips, holds its part no
  // longer: an idle connection takes the rest over.
  std::chrono::milliseconds silence{1000};
};

}  // namespace download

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
  // A connection that receives nothing for this long has stalled.
  long stallSeconds = 60;
  // A connection that is not set up within this long (resolved, connected, through its proxy's
  // tunnel, secured), nor within the stall limit, has failed: about as long as Windows itself
  // tries to open a TCP connection, so that a proxy that never answers its CONNECT is told as
  // soon as a host that cannot be reached.
  long connectSeconds = 20;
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
  // An update that would reuse the installed build needs the publisher's digest before it asks for
  // anything of the build; when the record takes longer than this, the build is downloaded whole.
  std::chrono::milliseconds reuseWait{3000};
  // Another build of the game (the other edition's) that an update may take from where the
  // target is missing; only ever read. Empty: none.
  std::string seedPath;
  PublisherQuery publisher;
  // How the build, whole and checked, waits for a game file that another program holds open, and
  // whether a player watches (Windows; elsewhere it takes the file's place at once).
  platform::HoldSettings hold;
  // Which proxy each connection goes through; null: no proxy is set on the requests and none is
  // named in a failure. runTransfer puts in what the player's system says, read when it starts.
  std::shared_ptr<ProxyRouter> proxies;
};

}  // namespace tollivane
