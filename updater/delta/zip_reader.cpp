#include "updater/delta/zip_reader.h"

#include <algorithm>

namespace tollivane::delta {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
// A field at its largest value means "the real value is in the zip64 record or extra field".
constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Marker16 = 0xFFFF;
constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
// The flags that change what follows a local header: encryption (bits 0 and 6) and the data
// descriptor (bit 3). Writers may differ between the two headers in the others (bit 11, the
// name's encoding, or bits 1 and 2, the compression level used).
constexpr std::uint16_t kFlagsThatShapeData = 0x0049;

// Little-endian fields at file offset `at`, which the caller has checked `held` holds.
std::uint16_t read16(HeldBytes held, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(held.data.data() + (at - held.at));
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read32(HeldBytes held, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(held.data.data() + (at - held.at));
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string readText(HeldBytes held, std::uint64_t at, std::uint64_t length) {
  return std::string(held.data.substr(at - held.at, length));
}

// The bytes that must follow an entry's data, at the least: its data descriptor, if any.
std::uint64_t shortestDescriptor(std::uint16_t flags) {
  return (flags & 0x0008) != 0 ? kShortDescriptorSize : 0;
}

// Reads the entry whose central header begins at `at`, which must end by `directoryEnd`; moves
// `at` past it.
ZipVerdict readEntry(HeldBytes held, std::uint64_t& at, std::uint64_t directoryEnd,
                     ZipEntry& entry) {
  if (directoryEnd - at < kCentralHeaderSize) return ZipVerdict::kDamaged;
  if (read32(held, at) != kCentralHeaderSignature) return ZipVerdict::kDamaged;
  entry.flags = read16(held, at + 8);
  entry.method = read16(held, at + 10);
  entry.crc32 = read32(held, at + 16);
  const std::uint32_t compressed = read32(held, at + 20);
  const std::uint32_t uncompressed = read32(held, at + 24);
  const std::uint16_t nameLength = read16(held, at + 28);
  entry.extraLength = read16(held, at + 30);
  const std::uint16_t commentLength = read16(held, at + 32);
  const std::uint16_t disk = read16(held, at + 34);
  const std::uint32_t localHeader = read32(held, at + 42);
  if (compressed == kZip64Marker32 || uncompressed == kZip64Marker32 ||
      localHeader == kZip64Marker32 || disk != 0) {
    return ZipVerdict::kUnsupported;
  }
  const std::uint64_t variable =
      std::uint64_t{nameLength} + entry.extraLength + std::uint64_t{commentLength};
  if (directoryEnd - at - kCentralHeaderSize < variable) return ZipVerdict::kDamaged;
  entry.compressedSize = compressed;
  entry.uncompressedSize = uncompressed;
  entry.localHeaderOffset = localHeader;
  entry.name = readText(held, at + kCentralHeaderSize, nameLength);
  at += kCentralHeaderSize + variable;
  return ZipVerdict::kReadable;
}

}  // namespace

ZipVerdict findEndRecord(HeldBytes tail, std::uint64_t fileSize, EndRecord& record) {
  if (tail.end() > fileSize) return ZipVerdict::kDamaged;
  if (tail.end() < fileSize) return ZipVerdict::kShort;
  if (fileSize < kEndRecordSize) return ZipVerdict::kNotZip;
  // The record nearest the end whose comment runs exactly to the end of the file and whose
  // directory ends where it begins (or whose numbers are zip64's). A signature inside a comment
  // or inside data is passed over because its numbers do not fit. Failing that, the nearest whose
  // comment fits is read, and its numbers are judged below.
  const std::uint64_t last = fileSize - kEndRecordSize;
  const std::uint64_t first = last > kMaxFieldLength ? last - kMaxFieldLength : 0;
  const std::uint64_t searchedFrom = std::max(first, tail.at);
  std::uint64_t found = kNowhere;
  std::uint64_t fallback = kNowhere;
  for (std::uint64_t at = last + 1; at > searchedFrom && found == kNowhere;) {
    --at;
    if (read32(tail, at) != kEndRecordSignature ||
        at + kEndRecordSize + read16(tail, at + 20) != fileSize) {
      continue;
    }
    const bool zip64 = read16(tail, at + 10) == kZip64Marker16 ||
                       read32(tail, at + 12) == kZip64Marker32 ||
                       read32(tail, at + 16) == kZip64Marker32 ||
                       (at >= kZip64LocatorSize && tail.holds(at - kZip64LocatorSize, at) &&
                        read32(tail, at - kZip64LocatorSize) == kZip64LocatorSignature);
    if (zip64 || std::uint64_t{read32(tail, at + 12)} + read32(tail, at + 16) == at) {
      found = at;
    } else if (fallback == kNowhere) {
      fallback = at;
    }
  }
  if (found == kNowhere) found = fallback;
  if (found == kNowhere) return searchedFrom > first ? ZipVerdict::kShort : ZipVerdict::kNotZip;
  const std::uint64_t at = found;

  // A zip64 locator just before the record means the record's numbers are not the real ones.
  if (at >= kZip64LocatorSize) {
    if (!tail.holds(at - kZip64LocatorSize, at)) return ZipVerdict::kShort;
    if (read32(tail, at - kZip64LocatorSize) == kZip64LocatorSignature) {
      return ZipVerdict::kUnsupported;
    }
  }
  const std::uint16_t disk = read16(tail, at + 4);
  const std::uint16_t directoryDisk = read16(tail, at + 6);
  const std::uint16_t entriesHere = read16(tail, at + 8);
  const std::uint16_t entries = read16(tail, at + 10);
  const std::uint32_t directorySize = read32(tail, at + 12);
  const std::uint32_t directoryOffset = read32(tail, at + 16);
  if (entriesHere == kZip64Marker16 || entries == kZip64Marker16 ||
      directorySize == kZip64Marker32 || directoryOffset == kZip64Marker32 ||
      disk == kZip64Marker16 || directoryDisk == kZip64Marker16) {
    return ZipVerdict::kUnsupported;
  }
  if (disk != 0 || directoryDisk != 0) return ZipVerdict::kUnsupported;
  if (entriesHere != entries) return ZipVerdict::kDamaged;
  if (std::uint64_t{directoryOffset} + directorySize > at) return ZipVerdict::kDamaged;
  // Every entry takes a fixed header at the least.
  if (std::uint64_t{entries} * kCentralHeaderSize > directorySize) return ZipVerdict::kDamaged;
  record.offset = at;
  record.directoryOffset = directoryOffset;
  record.directorySize = directorySize;
  record.entryCount = entries;
  record.commentLength = read16(tail, at + 20);
  return ZipVerdict::kReadable;
}

ZipVerdict readCentralDirectory(HeldBytes held, const EndRecord& end, std::uint64_t fileSize,
                                CentralDirectory& directory) {
  const std::uint64_t directoryEnd = end.directoryOffset + end.directorySize;
  if (directoryEnd > end.offset || end.offset + kEndRecordSize + end.commentLength != fileSize) {
    return ZipVerdict::kDamaged;
  }
  if (!held.holds(end.directoryOffset, directoryEnd)) return ZipVerdict::kShort;
  std::vector<ZipEntry> entries(end.entryCount);
  std::uint64_t at = end.directoryOffset;
  for (ZipEntry& entry : entries) {
    const ZipVerdict verdict = readEntry(held, at, directoryEnd, entry);
    if (verdict != ZipVerdict::kReadable) return verdict;
  }
  // The count and the size must describe the same directory.
  if (at != directoryEnd) return ZipVerdict::kDamaged;

  // Each entry's room runs to the next local header in the file. The directory may list the
  // entries in another order than the file holds them.
  std::stable_sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) {
    return a.localHeaderOffset < b.localHeaderOffset;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ZipEntry& entry = entries[i];
    entry.roomEnd = i + 1 < entries.size() ? entries[i + 1].localHeaderOffset : end.directoryOffset;
    // Two entries at one offset, a header past the directory, or one whose smallest header,
    // data and descriptor overrun the next: the archive contradicts itself.
    if (entry.roomEnd <= entry.localHeaderOffset) return ZipVerdict::kDamaged;
    const std::uint64_t needed =
        entry.shortestHeader() + entry.compressedSize + shortestDescriptor(entry.flags);
    if (entry.roomEnd - entry.localHeaderOffset < needed) return ZipVerdict::kDamaged;
  }
  directory.fileSize = fileSize;
  directory.end = end;
  directory.entries = std::move(entries);
  return ZipVerdict::kReadable;
}

ZipVerdict readLocalHeader(HeldBytes held, std::uint64_t offset, LocalHeader& header) {
  header.length = 0;
  if (!held.holds(offset, offset + kLocalHeaderSize)) return ZipVerdict::kShort;
  if (read32(held, offset) != kLocalHeaderSignature) return ZipVerdict::kDamaged;
  header.flags = read16(held, offset + 6);
  header.method = read16(held, offset + 8);
  header.crc32 = read32(held, offset + 14);
  header.compressedSize = read32(held, offset + 18);
  header.uncompressedSize = read32(held, offset + 22);
  const std::uint16_t nameLength = read16(held, offset + 26);
  header.extraLength = read16(held, offset + 28);
  header.length = kLocalHeaderSize + nameLength + header.extraLength;
  if (!held.holds(offset, offset + header.length)) return ZipVerdict::kShort;
  header.name = readText(held, offset + kLocalHeaderSize, nameLength);
  return ZipVerdict::kReadable;
}

ZipVerdict findData(const ZipEntry& entry, HeldBytes held, std::uint64_t& dataStart) {
  LocalHeader header;
  const ZipVerdict verdict = readLocalHeader(held, entry.localHeaderOffset, header);
  // A header longer than its room is wrong, however many more bytes were held.
  if (header.length > entry.roomEnd - entry.localHeaderOffset) return ZipVerdict::kDamaged;
  if (verdict != ZipVerdict::kReadable) return verdict;
  if (header.name != entry.name || header.method != entry.method ||
      (header.flags & kFlagsThatShapeData) != (entry.flags & kFlagsThatShapeData)) {
    return ZipVerdict::kDamaged;
  }
  // With a data descriptor, the local header's CRC-32 and sizes may be zeros.
  if (!entry.hasDataDescriptor() &&
      (header.crc32 != entry.crc32 || header.compressedSize != entry.compressedSize ||
       header.uncompressedSize != entry.uncompressedSize)) {
    return ZipVerdict::kDamaged;
  }
  const std::uint64_t start = entry.localHeaderOffset + header.length;
  if (start > entry.roomEnd ||
      entry.roomEnd - start < entry.compressedSize + shortestDescriptor(entry.flags)) {
    return ZipVerdict::kDamaged;
  }
  dataStart = start;
  return ZipVerdict::kReadable;
}

}  // namespace tollivane::delta
