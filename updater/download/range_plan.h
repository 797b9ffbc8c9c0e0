// Which connection fetches which bytes of the file. The file is a row of adjacent parts; each part
// holds its bytes from its beginning up to `next` and wants the rest up to its end. A connection
// owns at most one part at a time. New connections take the far half of the largest part still
// wanted, so the parts adapt to how fast each connection really is; nothing is fixed in advance.
// A whole download starts with the whole file wanted; one that takes most of the file from
// elsewhere starts with only some regions wanted and the rest held, and may want more as it goes.
// Pure bookkeeping: no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace tollivane::download {

// The bytes a connection is to fetch: from `from` up to, not including, `to`.
struct Assignment {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool split = false;  // taken from another connection's part, not left over by one that ended
};

// Bytes of the file from `from` up to, not including, `to`.
struct Region {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

class RangePlan {
 public:
  // A size the download does not know yet: the one part then runs to the end of the answer.
  static constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();

  // Starts again with nothing held, the whole of `size` bytes wanted and owned by nobody.
  void reset(std::uint64_t size) { reset(size, {Region{0, size}}); }
  // Starts again with the bytes of `wanted` (in the file's order, apart, within `size`) wanted
  // and owned by nobody, and every other byte held: the parts of a download that takes the rest
  // from elsewhere. Regions out of order or out of bounds are cut to what fits.
  void reset(std::uint64_t size, const std::vector<Region>& wanted);
  // The held bytes of `region` are wanted again, owned by nobody; the owner of a part whose held
  // bytes it covers keeps what its part still wants. For bytes found to be needed while the
  // download runs; bytes already wanted stay as they are.
  void want(Region region);
  std::uint64_t size() const { return size_; }

  // Whether the part that connection `owner` still wants, `wanted` bytes, is worth sharing with
  // another connection.
  using SplitTest = std::function<bool(int owner, std::uint64_t wanted)>;
  // Which share of the rest of connection `owner`'s part the connection that splits it takes:
  // half, or a little more.
  using SplitShare = std::function<double(int owner)>;

  // Gives connection `id` the wanted part that nobody owns, the largest if there are several.
  // Failing that, and when `allowSplit`, it takes the far half of the largest owned part's rest
  // that `worthSplitting` allows (any, without it), if that half is at least `smallestHalf`
  // bytes; `share` may make the far "half" larger. Absent when there is nothing to give.
  std::optional<Assignment> assign(int id, bool allowSplit, std::uint64_t smallestHalf,
                                   const SplitTest& worthSplitting = nullptr,
                                   const SplitShare& share = nullptr);
  // Gives connection `id` the bytes from `at` to the end of the owned part that still wants the
  // byte at `at` and the one before it. Absent when there is no such part.
  std::optional<Assignment> splitAt(int id, std::uint64_t at);
  // Gives connection `id` the rest of the part that connection `owner` still wants, leaving the
  // owner what it already brought. Absent when the owner wants nothing.
  std::optional<Assignment> takeOver(int id, int owner);
  // The bytes connection `id` still wants; absent when it owns nothing.
  std::optional<Assignment> wantedBy(int id) const;

  // Connection `id` received `size` more bytes of its part. Returns how many of them belong to it:
  // fewer when it reached bytes another connection covers, where it must stop.
  std::uint64_t accept(int id, std::uint64_t size);
  // Connection `id` ended; what it did not fetch is wanted from nobody in particular.
  void release(int id);
  // Whether connection `owner`, whose answer is still coming, will bring the bytes up to `end`.
  using ReachTest = std::function<bool(int owner, std::uint64_t end)>;
  // Connection `id` ended before its first byte of its part. Its part, and every other one that
  // nobody owns and nothing of has arrived, goes back to the connection just before it in the
  // file when `reaches` says that connection's answer brings those bytes too, so that they come
  // without a new request; what no connection reaches is released.
  void giveBack(int id, const ReachTest& reaches);
  // The connection's answer ended where the file ends: a size that was not known is now.
  void endAt(int id);

  // Every byte has arrived.
  bool complete() const;
  // Bytes held, over all parts.
  std::uint64_t held() const;
  // The first byte that has not arrived: everything before it is held.
  std::uint64_t heldPrefix() const;

 private:
  struct Part {
    std::uint64_t begin;
    std::uint64_t next;
    std::uint64_t end;
    int owner;  // -1: nobody
  };
  Part* partOf(int id);
  const Part* partOf(int id) const;

  std::uint64_t size_ = kUnknownSize;
  std::vector<Part> parts_;  // in file order, adjacent, covering the whole file
};

}  // namespace tollivane::download
