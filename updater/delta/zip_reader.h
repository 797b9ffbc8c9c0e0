// Reading a zip's end record, central directory and local headers from bytes held in memory, for
// an update that reuses the installed build's unchanged entries. Every number read from an archive
// is outside input: each offset, length and count is checked against the file's size and against
// the others before it is used, and an archive that contradicts itself is refused, never guessed
// at. Pure: no I/O; the caller fetches or reads the bytes and says where in the file they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tollivane::delta {

// Bytes of a file held in memory: `data` are the file's bytes from offset `at` on.
struct HeldBytes {
  std::uint64_t at = 0;
  std::string_view data;

  std::uint64_t end() const { return at + data.size(); }
  // Whether every byte of the file from `from` up to, not including, `to` is held.
  bool holds(std::uint64_t from, std::uint64_t to) const {
    return from >= at && from <= to && to <= end();
  }
};

// What reading an archive's structure found.
enum class ZipVerdict {
  kReadable,
  kShort,        // the bytes given end before the structure does: hold more and read again
  kNotZip,       // no end record where a zip has one
  kUnsupported,  // zip64, or an archive spread over several disks: not one this reader takes
  kDamaged,      // a signature, offset, length or count that contradicts the file or the others
  kUnreadable,   // the file itself could not be read (installed_build.h only)
};

// Sizes and signatures of the records (PKWARE's APPNOTE.TXT, 4.3).
inline constexpr std::uint64_t kLocalHeaderSize = 30;    // fixed part, before name and extra
inline constexpr std::uint64_t kCentralHeaderSize = 46;  // fixed part, before name, extra, comment
inline constexpr std::uint64_t kEndRecordSize = 22;      // fixed part, before the comment
inline constexpr std::uint64_t kZip64LocatorSize = 20;   // just before the end record, if any
inline constexpr std::uint64_t kMaxFieldLength = 65535;  // a name, extra field or comment
inline constexpr std::uint64_t kShortDescriptorSize = 12;  // data descriptor without signature
inline constexpr std::uint64_t kLongDescriptorSize = 16;   // data descriptor with its signature
// How far before the end of the file the search for the end record looks: the record behind the
// longest comment, and a zip64 locator just before it.
inline constexpr std::uint64_t kEndSearchSpan =
    kZip64LocatorSize + kEndRecordSize + kMaxFieldLength;

// The end of central directory record.
struct EndRecord {
  std::uint64_t offset = 0;  // where the record begins; its comment runs to the end of the file
  std::uint64_t directoryOffset = 0;
  std::uint64_t directorySize = 0;
  std::uint32_t entryCount = 0;
  std::uint32_t commentLength = 0;
};

// One entry of the central directory, with the room its local header, data and data descriptor
// have in the file.
struct ZipEntry {
  std::string name;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint32_t extraLength = 0;  // the central directory's; the local header's may differ
  // Where the entry's room ends: the next entry's local header, or the central directory. Its
  // local header, data and data descriptor lie in [localHeaderOffset, roomEnd).
  std::uint64_t roomEnd = 0;

  // Whether a data descriptor follows the data (flag bit 3).
  bool hasDataDescriptor() const { return (flags & 0x0008) != 0; }
  // Whether the data is encrypted (flag bits 0 and 6): the same plain bytes give other bytes.
  bool encrypted() const { return (flags & 0x0041) != 0; }
  // The smallest local header this entry can have: the fixed part and its name.
  std::uint64_t shortestHeader() const { return kLocalHeaderSize + name.size(); }
};

// A whole central directory, read and checked.
struct CentralDirectory {
  std::uint64_t fileSize = 0;
  EndRecord end;
  std::vector<ZipEntry> entries;  // in the order of their local headers in the file
};

// A local file header.
struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::string name;
  std::uint32_t extraLength = 0;
  // The whole header: fixed part, name and extra field. The data begins this far after it.
  std::uint64_t length = 0;
};

// Finds the end record of a file of `fileSize` bytes in `tail`, which holds the file's last
// bytes. The record is the one nearest the end whose comment ends exactly where the file does and
// whose directory ends where the record begins; failing that, the nearest whose comment ends
// there.
// kShort when `tail` does not reach back kEndSearchSpan bytes (or to the file's start) and holds
// no record; kNotZip when the whole span holds none; kUnsupported for zip64 (a locator, or a
// field at its largest value, which means "see the zip64 record") or several disks; kDamaged when
// the directory would not lie before the record or the counts disagree.
ZipVerdict findEndRecord(HeldBytes tail, std::uint64_t fileSize, EndRecord& record);

// Reads the central directory that `end` points to from `held`, for a file of `fileSize` bytes.
// kShort when `held` does not hold the whole directory; kUnsupported for an entry with zip64
// fields or on another disk; kDamaged for a truncated entry, a wrong signature, a count that does
// not fill the directory's size exactly, two entries at one offset, or an entry whose fixed
// header, name, data and descriptor do not fit before the next local header (or the directory).
ZipVerdict readCentralDirectory(HeldBytes held, const EndRecord& end, std::uint64_t fileSize,
                                CentralDirectory& directory);

// Reads the local header at `offset` from `held`. kShort when `held` lacks some of it; then
// `header.length` says how long it is, once the fixed part was held (0 otherwise). kDamaged for a
// wrong signature.
ZipVerdict readLocalHeader(HeldBytes held, std::uint64_t offset, LocalHeader& header);

// Finds where `entry`'s data begins, from its local header held in `held`. kDamaged when the
// header does not tell what the directory tells (name, method, the flags for encryption and the
// data descriptor, and the
// CRC-32 and sizes when no descriptor follows), or when its data and descriptor would not fit in
// the entry's room; kShort when `held` lacks some of the header.
ZipVerdict findData(const ZipEntry& entry, HeldBytes held, std::uint64_t& dataStart);

}  // namespace tollivane::delta
