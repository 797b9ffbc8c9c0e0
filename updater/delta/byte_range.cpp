#include "updater/delta/byte_range.h"

#include <algorithm>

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

}  // namespace tollivane::delta
