#include "updater/delta/delta_plan.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace tollivane::delta {
namespace {

// The least a request costs, in bytes, whatever the link.
constexpr std::uint64_t kSmallestRequestCost = 64 * 1024;
// A range request's head and its answer's head, about.
constexpr std::uint64_t kHeadBytes = 1024;

// Whether two entries' compressed bytes are the same as far as their directories tell.
bool sameData(const ZipEntry& a, const ZipEntry& b) {
  return a.crc32 == b.crc32 && a.method == b.method && a.compressedSize == b.compressedSize &&
         a.uncompressedSize == b.uncompressedSize && !a.encrypted() && !b.encrypted();
}

// Appends [from, to) to `ranges`, which are in file order, joining it to the last one it meets.
void append(std::vector<ByteRange>& ranges, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  if (!ranges.empty() && ranges.back().to >= from) {
    ranges.back().to = std::max(ranges.back().to, to);
    return;
  }
  ranges.push_back({from, to});
}

}  // namespace

std::uint64_t requestCost(const LinkCosts& costs) {
  const double waited = costs.bytesPerSecond * costs.roundTripSeconds;
  // A measurement that is no number, or none yet, costs the least.
  if (!(waited > 0) || !std::isfinite(waited)) return kSmallestRequestCost;
  const double cost = waited + static_cast<double>(kHeadBytes);
  if (cost >= 1e15) return static_cast<std::uint64_t>(1e15);
  return std::max(kSmallestRequestCost, static_cast<std::uint64_t>(cost));
}

std::vector<std::optional<std::size_t>> matchEntries(const CentralDirectory& installed,
                                                     const CentralDirectory& fresh) {
  // An archive may hold one name twice; any of its entries with the same data will do.
  std::unordered_multimap<std::string_view, std::size_t> byName;
  byName.reserve(installed.entries.size());
  for (std::size_t i = 0; i < installed.entries.size(); ++i) {
    byName.emplace(installed.entries[i].name, i);
  }
  std::vector<std::optional<std::size_t>> matches(fresh.entries.size());
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const ZipEntry& entry = fresh.entries[i];
    if (entry.compressedSize == 0) continue;
    const auto [first, last] = byName.equal_range(entry.name);
    for (auto candidate = first; candidate != last && !matches[i]; ++candidate) {
      if (sameData(installed.entries[candidate->second], entry)) matches[i] = candidate->second;
    }
  }
  return matches;
}

DeltaPlan planDelta(const CentralDirectory& fresh,
                    const std::vector<std::optional<std::uint64_t>>& installedData,
                    const std::vector<ByteRange>& held, std::uint64_t requestBytes) {
  // What must come from the new build, and what could come from the installed one, in file order.
  std::vector<ByteRange> wanted;
  std::vector<PendingCopy> reusable;
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < fresh.entries.size(); ++i) {
    const ZipEntry& entry = fresh.entries[i];
    const std::uint64_t header = entry.localHeaderOffset;
    append(wanted, cursor, header);  // anything before the first entry
    cursor = entry.roomEnd;
    if (i >= installedData.size() || !installedData[i] || entry.compressedSize == 0) {
      append(wanted, header, entry.roomEnd);
      continue;
    }
    // The header is at least its fixed part and name long, and at most as long as leaves room
    // for the data and the shortest descriptor, or as the extra field's length field allows.
    // Fetching up to the longest and some data bytes more, and copying up to where the data ends
    // after the shortest, puts the copy inside the data whatever the header turns out to be;
    // what lies between is fetched: the data's first bytes, and the extra field's length or so
    // at its end.
    const std::uint64_t shortest = entry.shortestHeader();
    const std::uint64_t room = entry.roomEnd - header;
    const std::uint64_t descriptor = entry.hasDataDescriptor() ? kShortDescriptorSize : 0;
    const std::uint64_t longest =
        std::min(room - entry.compressedSize - descriptor, shortest + kMaxFieldLength);
    const std::uint64_t headEnd = header + longest + kCheckedBytes;
    const std::uint64_t copyTo = header + shortest + entry.compressedSize;
    if (headEnd >= copyTo) {
      append(wanted, header, entry.roomEnd);
      continue;
    }
    append(wanted, header, headEnd);
    reusable.push_back(
        {{headEnd, copyTo}, i, header, headEnd, *installedData[i], headEnd - header - shortest});
    append(wanted, copyTo, entry.roomEnd);
  }
  // The central directory, the end record and the comment.
  append(wanted, cursor, fresh.fileSize);

  // Each range still wanted is a request; a gap cheaper than a request is fetched with its
  // neighbours, be it bytes to copy or bytes held already.
  const std::uint64_t cost = requestBytes;
  DeltaPlan plan;
  for (const ByteRange& range : subtract(wanted, held)) {
    if (!plan.fetch.empty() && range.from - plan.fetch.back().to < cost) {
      plan.fetch.back().to = range.to;
    } else {
      plan.fetch.push_back(range);
    }
  }
  plan.fetchBytes = totalSize(plan.fetch);

  // The reusable bytes that are neither held nor fetched are copied; each such piece lies inside
  // one reusable range, whose entry it keeps.
  std::vector<ByteRange> reusableRanges;
  reusableRanges.reserve(reusable.size());
  for (const PendingCopy& copy : reusable) reusableRanges.push_back(copy.to);
  std::size_t owner = 0;
  for (const ByteRange& piece : subtract(subtract(reusableRanges, held), plan.fetch)) {
    while (reusable[owner].to.to <= piece.from) ++owner;
    PendingCopy copy = reusable[owner];
    copy.to = piece;
    plan.copies.push_back(copy);
    plan.copyBytes += piece.size();
  }

  const double spent = static_cast<double>(plan.fetchBytes) +
                       static_cast<double>(plan.fetch.size()) * static_cast<double>(cost);
  plan.worthIt =
      !plan.copies.empty() && spent <= kMostFetchedShare * static_cast<double>(fresh.fileSize);
  return plan;
}

CopyVerdict resolveCopy(const PendingCopy& copy, const ZipEntry& entry, HeldBytes held,
                        std::string_view installedStart, ByteRange& source) {
  if (!held.holds(copy.headerOffset, copy.headEnd)) return CopyVerdict::kShort;
  std::uint64_t dataStart = 0;
  if (findData(entry, held, dataStart) != ZipVerdict::kReadable ||
      copy.headerOffset != entry.localHeaderOffset || dataStart > copy.headEnd ||
      copy.to.from < dataStart || copy.to.to > dataStart + entry.compressedSize) {
    return CopyVerdict::kFetch;
  }
  // The data's first bytes, fetched with the head, against the installed entry's.
  const std::uint64_t fetched = copy.headEnd - dataStart;
  if (fetched > installedStart.size()) return CopyVerdict::kShort;
  if (held.data.substr(dataStart - held.at, fetched) != installedStart.substr(0, fetched)) {
    return CopyVerdict::kFetch;
  }
  source.from = copy.installedData + (copy.to.from - dataStart);
  source.to = source.from + copy.to.size();
  return CopyVerdict::kCopy;
}

}  // namespace tollivane::delta
