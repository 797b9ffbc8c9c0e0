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
#include <string_view>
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
// begins, can differ from the central directory's. The destination does not wait: the entry's
// head is fetched up to the longest header its room allows and kCheckedBytes more, and the copy
// stops where the data ends after the shortest header, so that `to` lies inside the data whatever
// the header turns out to be. The data's first bytes, fetched with the head, are compared with
// the installed entry's before its bytes are trusted. See resolveCopy.
struct PendingCopy {
  ByteRange to;                     // where the bytes go in the new build
  std::size_t entry = 0;            // the new entry, an index into the new directory's entries
  std::uint64_t headerOffset = 0;   // its local header: held once [headerOffset, headEnd) is
  std::uint64_t headEnd = 0;        // where the head fetched for it ends
  std::uint64_t installedData = 0;  // where its compressed bytes begin in the installed build
  // How many of those resolveCopy compares with the new entry's fetched head, at most.
  std::uint64_t checkLength = 0;
};

// How many of a reused entry's first data bytes are fetched with its header, at the least, and
// compared with the installed entry's: a deflate stream begins with its first block's header and
// code tables, which differ when the entry was compressed otherwise, though its sizes and CRC-32
// may not (incompressible data recompressed at another level keeps its size).
inline constexpr std::uint64_t kCheckedBytes = 64;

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
// in file order. `requestBytes` is what one more request costs, in bytes (requestCost): ranges
// whose gap costs less are merged, so that a reusable entry too small to be worth a gap is
// fetched. Not worth it when the fetched bytes and the requests' costs would exceed
// kMostFetchedShare of the build.
DeltaPlan planDelta(const CentralDirectory& fresh,
                    const std::vector<std::optional<std::uint64_t>>& installedData,
                    const std::vector<ByteRange>& held, std::uint64_t requestBytes);

// What to do with a copy once its entry's head is held.
enum class CopyVerdict {
  kCopy,   // copy the installed bytes at `source` to `copy.to`
  kFetch,  // fetch `copy.to` instead: the new entry is not what the installed one is
  kShort,  // hold all of [copy.headerOffset, copy.headEnd) first, and the installed bytes
};

// Decides `copy` now that the new build's bytes [copy.headerOffset, copy.headEnd) are held in
// `held`; `installedStart` holds the installed build's first copy.checkLength bytes from
// copy.installedData on. `entry` is the new directory's entry `copy.entry`. kCopy, with the
// installed bytes to copy in `source` (as long as `copy.to`), when the local header agrees with
// the entry and the data's first bytes, as fetched, are the installed entry's. kFetch when the
// header disagrees (see findData) or puts `copy.to` outside the data (the new build is not what
// its directory says), or when the first bytes differ: then the bytes are fetched, and the digest
// decides the rest. kShort when some of the head or installed bytes are missing, which a plan's
// fetches never leave out.
CopyVerdict resolveCopy(const PendingCopy& copy, const ZipEntry& entry, HeldBytes held,
                        std::string_view installedStart, ByteRange& source);

}  // namespace tollivane::delta
