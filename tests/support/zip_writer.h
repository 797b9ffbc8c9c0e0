// Zip archives written by the tests themselves, as builds of the game: pairs of an installed and
// a new build with what an update meets between two builds (every timestamp changed, entries
// changed and added, data descriptors, another compression level, extra fields that differ
// between the local and the central headers, a comment, zip64 records). Compression is zlib's;
// the programs themselves never need it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollivane::testing {

// What follows an entry's data.
enum class Descriptor {
  kNone,      // nothing: the local header carries the CRC-32 and sizes
  kSigned,    // a data descriptor with its signature, as Java's ZipOutputStream writes
  kUnsigned,  // a data descriptor without one
};

// One entry of an archive, as it is to be written.
struct ZipMember {
  std::string name;
  std::uint16_t method = 8;  // 0: stored, 8: deflated
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressedSize = 0;
  std::string data;                    // the bytes stored in the archive: compressed by `method`
  std::uint32_t dosTime = 0x5A210000;  // date in the high half, time in the low
  std::string localExtra;
  std::string centralExtra;
  Descriptor descriptor = Descriptor::kNone;
};

// An entry holding `content`, deflated at `level` (1 to 9), or stored for level 0.
ZipMember zipMember(const std::string& name, const std::string& content, int level = 6);

// How the archive around the entries is written.
struct ZipLayout {
  std::string prefix;   // bytes before the first entry, as a launcher stub would be
  std::string comment;  // the archive's comment, after the end record
  // A zip64 end record and locator before the end record, whose fields then say "see there".
  bool zip64 = false;
};

// The archive holding `members` in this order. The same input gives the same bytes. Where each
// member's data begins is stored in `dataOffsets`, if given.
std::string writeZip(const std::vector<ZipMember>& members, const ZipLayout& layout = {},
                     std::vector<std::uint64_t>* dataOffsets = nullptr);

// An extra field as Info-ZIP writes its "UT" timestamps: modification and access time in the
// local header, the modification time alone in the central directory.
std::string localTimestampExtra(std::uint32_t modified, std::uint32_t accessed);
std::string centralTimestampExtra(std::uint32_t modified);

// A pseudo-random generator that is the same everywhere (std::mt19937's distributions are not),
// fast enough to make a hundred megabytes of builds.
class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // A number from 0 up to, not including, `bound`.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  // `size` bytes that do not compress.
  std::string noise(std::size_t size);
  // `size` bytes that compress about as classes do: words of a small vocabulary.
  std::string code(std::size_t size);

 private:
  std::uint64_t state_;
};

}  // namespace tollivane::testing
