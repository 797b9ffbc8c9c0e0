// Ranges of a file's bytes and the little arithmetic a delta's plan does with them.
#pragma once

#include <cstdint>
#include <map>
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

// The bytes of a file held so far, whatever order they came in: for an update, whose bytes come
// over several connections and from the installed build at once.
class HeldRanges {
 public:
  // `range` is held now. Returns how many of its bytes were not held before.
  std::uint64_t add(ByteRange range);
  // Whether every byte of `range` is held; an empty range is.
  bool holds(ByteRange range) const;
  // The first byte not held: every byte before it is.
  std::uint64_t prefix() const;
  // The first byte from which every byte up to `end` is held; `end` when the byte before it is
  // not held.
  std::uint64_t runBefore(std::uint64_t end) const;
  // Bytes held, each counted once.
  std::uint64_t total() const { return total_; }
  // The runs of held bytes, in file order, apart and not adjacent.
  std::vector<ByteRange> ranges() const;
  void clear() {
    runs_.clear();
    total_ = 0;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> runs_;  // from -> to, apart and not adjacent
  std::uint64_t total_ = 0;
};

}  // namespace tollivane::delta
