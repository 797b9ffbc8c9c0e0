#include "updater/delta/byte_range.h"

#include <algorithm>
#include <iterator>

namespace tollivane::delta {

std::vector<ByteRange> subtract(const std::vector<ByteRange>& ranges,
                                const std::vector<ByteRange>& removed) {
  std::vector<ByteRange> rest;
  std::size_t next = 0;  // the first removed range that can still meet a range
  for (const ByteRange& range : ranges) {
    std::uint64_t from = range.from;
    while (next < removed.size() && removed[next].to <= from) ++next;
    for (std::size_t r = next; r < removed.size() && removed[r].from < range.to; ++r) {
      if (removed[r].from > from) rest.push_back({from, removed[r].from});
      from = std::max(from, removed[r].to);
    }
    if (from < range.to) rest.push_back({from, range.to});
  }
  return rest;
}

std::uint64_t totalSize(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.size();
  return total;
}

std::uint64_t HeldRanges::add(ByteRange range) {
  if (range.from >= range.to) return 0;
  std::uint64_t from = range.from;
  std::uint64_t to = range.to;
  std::uint64_t covered = 0;  // of `range`'s bytes, those held before
  // The first run that ends at or after `from` may touch it; every later one that begins at or
  // before `to` does.
  auto run = runs_.lower_bound(from);
  if (run != runs_.begin() && std::prev(run)->second >= from) --run;
  while (run != runs_.end() && run->first <= to) {
    const std::uint64_t overlapFrom = std::max(run->first, range.from);
    const std::uint64_t overlapTo = std::min(run->second, range.to);
    if (overlapTo > overlapFrom) covered += overlapTo - overlapFrom;
    from = std::min(from, run->first);
    to = std::max(to, run->second);
    total_ -= run->second - run->first;
    run = runs_.erase(run);
  }
  runs_.emplace(from, to);
  total_ += to - from;
  return range.size() - covered;
}

bool HeldRanges::holds(ByteRange range) const {
  if (range.from >= range.to) return true;
  auto run = runs_.upper_bound(range.from);
  if (run == runs_.begin()) return false;
  --run;
  return run->second >= range.to;
}

std::uint64_t HeldRanges::prefix() const {
  const auto first = runs_.find(0);
  return first != runs_.end() ? first->second : 0;
}

std::vector<ByteRange> HeldRanges::ranges() const {
  std::vector<ByteRange> runs;
  runs.reserve(runs_.size());
  for (const auto& [from, to] : runs_) runs.push_back({from, to});
  return runs;
}

std::uint64_t HeldRanges::runBefore(std::uint64_t end) const {
  auto run = runs_.lower_bound(end);
  if (run == runs_.begin()) return end;
  --run;
  return run->second >= end && run->first < end ? run->first : end;
}

}  // namespace tollivane::delta
