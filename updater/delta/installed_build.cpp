#include "updater/delta/installed_build.h"

#include <algorithm>
#include <string>

#include "updater/delta/delta_plan.h"

namespace tollivane::delta {
namespace {

// How far ahead one read of local headers reaches, to take the next entries' headers with it.
constexpr std::uint64_t kHeaderBlock = 64 * 1024;
// How much longer than the central directory's extra field a local one is expected to be, at
// most; a longer one costs one more read.
constexpr std::uint64_t kExtraSlack = 64;

// Where the bytes most likely to hold `entry`'s local header end.
std::uint64_t likelyHeaderEnd(const ZipEntry& entry) {
  return std::min(entry.roomEnd, entry.localHeaderOffset + entry.shortestHeader() +
                                     entry.extraLength + kExtraSlack);
}

// Reads [from, to) of `file` into `bytes`. Returns whether it could.
bool readRange(platform::InstalledFile& file, std::uint64_t from, std::uint64_t to,
               std::string& bytes) {
  bytes.resize(to - from);
  return file.readAt(bytes.data(), bytes.size(), from) == 0;
}

}  // namespace

ZipVerdict readInstalledDirectory(platform::InstalledFile& file, CentralDirectory& directory) {
  const std::uint64_t size = file.size();
  const std::uint64_t tailFrom = size - std::min(size, kEndSearchSpan);
  std::string tail;
  if (!readRange(file, tailFrom, size, tail)) return ZipVerdict::kUnreadable;
  EndRecord end;
  const ZipVerdict found = findEndRecord({tailFrom, tail}, size, end);
  if (found != ZipVerdict::kReadable) return found;
  if (end.directoryOffset >= tailFrom) {
    return readCentralDirectory({tailFrom, tail}, end, size, directory);
  }
  std::string held;
  if (!readRange(file, end.directoryOffset, end.directoryOffset + end.directorySize, held)) {
    return ZipVerdict::kUnreadable;
  }
  return readCentralDirectory({end.directoryOffset, held}, end, size, directory);
}

ZipVerdict locateInstalledData(platform::InstalledFile& file, const CentralDirectory& installed,
                               const CentralDirectory& fresh,
                               std::vector<std::optional<std::uint64_t>>& dataStarts) {
  const std::vector<std::optional<std::size_t>> matches = matchEntries(installed, fresh);
  std::vector<bool> wanted(installed.entries.size(), false);
  for (const auto& match : matches) {
    if (match) wanted[*match] = true;
  }
  // The installed entries are in file order: one read takes the wanted headers within reach.
  std::vector<std::optional<std::uint64_t>> starts(installed.entries.size());
  std::string block;
  std::uint64_t blockAt = 0;
  for (std::size_t k = 0; k < installed.entries.size(); ++k) {
    if (!wanted[k]) continue;
    const ZipEntry& entry = installed.entries[k];
    if (!HeldBytes{blockAt, block}.holds(entry.localHeaderOffset, likelyHeaderEnd(entry))) {
      std::uint64_t blockEnd = likelyHeaderEnd(entry);
      for (std::size_t j = k + 1;
           j < installed.entries.size() &&
           likelyHeaderEnd(installed.entries[j]) <= entry.localHeaderOffset + kHeaderBlock;
           ++j) {
        if (wanted[j]) blockEnd = likelyHeaderEnd(installed.entries[j]);
      }
      blockAt = entry.localHeaderOffset;
      if (!readRange(file, blockAt, blockEnd, block)) return ZipVerdict::kUnreadable;
    }
    std::uint64_t start = 0;
    ZipVerdict verdict = findData(entry, {blockAt, block}, start);
    if (verdict == ZipVerdict::kShort) {
      // A local extra field longer than expected: read the whole header, if it fits the room.
      LocalHeader header;
      readLocalHeader({blockAt, block}, entry.localHeaderOffset, header);
      if (header.length == 0 || header.length > entry.roomEnd - entry.localHeaderOffset) continue;
      std::string whole;
      if (!readRange(file, entry.localHeaderOffset, entry.localHeaderOffset + header.length,
                     whole)) {
        return ZipVerdict::kUnreadable;
      }
      verdict = findData(entry, {entry.localHeaderOffset, whole}, start);
    }
    if (verdict == ZipVerdict::kReadable) starts[k] = start;
  }
  dataStarts.assign(fresh.entries.size(), std::nullopt);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i]) dataStarts[i] = starts[*matches[i]];
  }
  return ZipVerdict::kReadable;
}

}  // namespace tollivane::delta
