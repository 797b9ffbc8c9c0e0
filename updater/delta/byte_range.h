// Ranges of a file's bytes and the little arithmetic a delta's plan does with them.
#pragma once

#include <cstdint>
#include <vector>

namespace tollivane::delta {

// The bytes of a file from `from` up to, not including, `to`.
struct ByteRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  std::uint64_t size() const { return to - from; }
  bool operator==(const ByteRange& other) const { return from == other.from && to == other.to; }
  bool operator!=(const ByteRange& other) const { return !(*this == other); }
};

// The bytes of `ranges` that are not in `removed`. Both in file order and apart from one another
// (adjacent is fine); so is the result. Empty ranges are left out.
std::vector<ByteRange> subtract(const std::vector<ByteRange>& ranges,
                                const std::vector<ByteRange>& removed);

// How many bytes `ranges` cover, counting each range once.
std::uint64_t totalSize(const std::vector<ByteRange>& ranges);

}  // namespace tollivane::delta
