// Which bytes of a new build to fetch and which to take from the installed build: the plan of an
// update that reuses the installed build's unchanged entries. An entry is reused when the two
// central directories agree on its name, CRC-32, method and sizes; its compressed bytes are then
// copied, whatever its timestamps or extra fields say. Everything else is fetched: every local
// header, data descriptors, changed and new entries, the central directory and the end record.
// Nothing here is trusted for the result: the assembled build replaces the game only when it
// matches the publisher's digest. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "updater/delta/byte_range.h"
#include "updater/delta/zip_reader.h"

namespace tollivane::delta {

// What a request costs on the link the new build comes over.
struct LinkCosts {
  double bytesPerSecond = 0;    // what one connection brings, as measured; 0 while unknown
  double roundTripSeconds = 0;  // as measured; 0 while unknown
};

// The bytes one more request costs: what its connection could have brought in the round trip it
// waits for the answer, and the request's and answer's heads; never less than 64 KiB, for the
// costs nobody measures (the host's own time, the connection's bookkeeping). A gap between two
// ranges to fetch that is smaller than this is cheaper to fetch than to skip.
std::uint64_t requestCost(const LinkCosts& costs);

// For each entry of `fresh` (the new build), the index in `installed` of the entry whose
// compressed bytes it can reuse: the same name, CRC-32, method, compressed and uncompressed size,
// neither encrypted and some data to reuse. Absent where there is none.
std::vector<std::optional<std::size_t>> matchEntries(const CentralDirectory& installed,
                                                     const CentralDirectory& fresh);

// Bytes of the new build taken from the installed build. Which installed bytes go there is known
// only once the new entry's local header is held, since its extra field, and so where its data
// begins, can differ from the central directory's. The destination does not wait: the fetched
// head of the entry runs to the end of the longest header its room allows, and the copy stops
// where the entry's data ends with the shortest header, so that `to` lies inside the data
// whatever the header turns out to be. See resolveCopy.
struct PendingCopy {
  ByteRange to;                     // where the bytes go in the new build
  std::size_t entry = 0;            // the new entry, an index into the new directory's entries
  std::uint64_t headerOffset = 0;   // its local header, held once [headerOffset, to.from) is
  std::uint64_t installedData = 0;  // where its compressed bytes begin in the installed build
};

// What to fetch and what to copy to assemble the new build.
struct DeltaPlan {
  // False: download the build whole. The rest then only tells what the plan would have cost.
  bool worthIt = false;
  // Ranges of the new build to fetch, in file order, apart from one another, each its own
  // request (never a multi-range one). They may run over bytes already held when a gap of held
  // bytes cost less than a request.
  std::vector<ByteRange> fetch;
  // Ranges taken from the installed build, in file order, apart from what is fetched or held.
  std::vector<PendingCopy> copies;
  std::uint64_t fetchBytes = 0;
  std::uint64_t copyBytes = 0;
};

// A plan worth following fetches no more than this share of the build, counting each request as
// requestCost bytes.
inline constexpr double kMostFetchedShare = 0.7;

// Plans the new build described by `fresh` from the installed one. `installedData[i]` is where
// the compressed bytes that `fresh.entries[i]` can reuse begin in the installed build (absent
// where there are none: see matchEntries, and installed_build.h, which checks the installed local
// headers). `held` are the new build's ranges already held (its tail, read for the directory),
// in file order. Ranges whose gap costs less than a request (requestCost) are merged, so that a
// reusable entry too small to be worth a gap is fetched. Not worth it when the fetched bytes and
// the requests' costs would exceed kMostFetchedShare of the build.
DeltaPlan planDelta(const CentralDirectory& fresh,
                    const std::vector<std::optional<std::uint64_t>>& installedData,
                    const std::vector<ByteRange>& held, const LinkCosts& costs);

// Where the bytes of `copy` come from in the installed build, now that the new build's bytes
// [copy.headerOffset, copy.to.from) are held in `held`: stored in `source`, as long as `copy.to`.
// `entry` is the new directory's entry `copy.entry`. kDamaged when the local header disagrees
// with the entry (see findData) or puts `copy.to` outside the entry's data: the new build is not
// what its directory says, and `copy.to` is to be fetched instead (the digest decides the rest).
// kShort when `held` lacks some of the header, which a plan's fetches never leave out.
ZipVerdict resolveCopy(const PendingCopy& copy, const ZipEntry& entry, HeldBytes held,
                       ByteRange& source);

}  // namespace tollivane::delta
