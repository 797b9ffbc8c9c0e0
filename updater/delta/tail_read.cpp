#include "updater/delta/tail_read.h"

#include <algorithm>

namespace tollivane::delta {

ByteRange tailRead(std::uint64_t buildSize, std::uint64_t expectedTail) {
  // A new build has a few more entries than the last one, most times; an eighth more and 4 KiB
  // cover that without fetching much that the plan would copy.
  const std::uint64_t grown = expectedTail + expectedTail / 8 + 4096;
  const std::uint64_t length = std::min(buildSize, std::max(kEndSearchSpan, grown));
  return {buildSize - length, buildSize};
}

std::optional<ByteRange> directoryRead(const EndRecord& end, std::uint64_t tailFrom) {
  if (end.directorySize == 0 || end.directoryOffset >= tailFrom) return std::nullopt;
  return ByteRange{end.directoryOffset,
                   std::min(tailFrom, end.directoryOffset + end.directorySize)};
}

}  // namespace tollivane::delta
