// An update by delta followed without a network, as the download engine is to follow it: the
// installed build read from the disk, the new build's tail "fetched" from its bytes, the plan made
// and then applied. For the tests and for the planner's figures.
#pragma once

#include <string>
#include <vector>

#include "updater/delta/delta_plan.h"

namespace tollivane::testing {

// What planning an update found.
struct DeltaRun {
  delta::ZipVerdict installed = delta::ZipVerdict::kUnreadable;  // reading the installed build
  delta::ZipVerdict fresh = delta::ZipVerdict::kUnreadable;      // reading the new build's tail
  delta::CentralDirectory directory;                             // the new build's
  std::vector<delta::ByteRange> held;  // the new build's bytes fetched for its directory
  int directoryRequests = 0;           // the requests those took
  delta::DeltaPlan plan;               // empty unless both builds were read
};

// Plans the update from the installed build at `installedPath` to `fresh` over a link of
// `costs`: the installed directory and the matched entries' local headers read from the disk,
// the new build's tail and, if the tail did not hold it all, the rest of its directory taken from
// `fresh` as the first requests would fetch them.
DeltaRun planRun(const std::string& installedPath, const std::string& fresh,
                 const delta::LinkCosts& costs);

// What applying a plan gave.
struct Assembly {
  std::string bytes;              // the assembled build
  std::string problem;            // the first thing the plan got wrong, if any
  std::size_t fetchedCopies = 0;  // copies whose bytes were fetched instead (resolveCopy)
  std::uint64_t fetchedCopyBytes = 0;
};

// Applies `run`'s plan as the engine is to apply it: the held and fetched ranges taken from
// `fresh`, as the network would bring them; then each copy resolved against its head as fetched
// and the installed entry's first bytes, and taken from `installed`, or fetched where it does not
// resolve. The problems it finds: a range outside the build or out of order, a copy over fetched
// bytes or whose head was not fetched, a byte left out.
Assembly assemble(const std::string& installed, const std::string& fresh, const DeltaRun& run);

}  // namespace tollivane::testing
