#include "updater/download/delta_update.h"

#include <algorithm>

#include "updater/delta/installed_build.h"
#include "updater/delta/tail_read.h"

namespace tollivane::download {
namespace {

using delta::ByteRange;
using delta::ZipVerdict;

// What one read of the installed build brings, for a copy or for its digest: large enough that
// the reads cost little beside the writes, small enough to cost no memory worth a thought.
constexpr std::size_t kReadBlock = 256 * 1024;
// The ranges to fetch come in about this many pieces at the least, a few for each connection...
constexpr std::uint64_t kPieces = 16;
// ...each worth this many requests at the least, so that the requests the pieces add cost little.
constexpr std::uint64_t kRequestsAPiece = 16;

// `ranges` (in file order) with each one longer than a piece cut into pieces of about equal size.
std::vector<ByteRange> inPieces(const std::vector<ByteRange>& ranges, std::uint64_t total,
                                std::uint64_t requestBytes) {
  const std::uint64_t piece = std::max(total / kPieces, kRequestsAPiece * requestBytes);
  std::vector<ByteRange> pieces;
  for (const ByteRange& range : ranges) {
    const std::uint64_t count = (range.size() + piece - 1) / piece;
    for (std::uint64_t k = 0; k < count; ++k) {
      pieces.push_back(
          {range.from + range.size() * k / count, range.from + range.size() * (k + 1) / count});
    }
  }
  return pieces;
}

// Reads [from, to) of the part file into `bytes`. Returns whether every byte could be read.
bool readBack(platform::PartFile& file, std::uint64_t from, std::uint64_t to, std::string& bytes) {
  bytes.resize(to - from);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t got = 0;
    if (file.readAt(bytes.data() + at, bytes.size() - at, from + at, got) != 0 || got == 0) {
      return false;
    }
    at += got;
  }
  return true;
}

}  // namespace

std::unique_ptr<DeltaUpdate> DeltaUpdate::open(platform::InstalledFile& installed, bool isTarget) {
  if (!installed.isOpen()) return nullptr;
  std::unique_ptr<DeltaUpdate> update(new DeltaUpdate(installed, isTarget));
  if (readInstalledDirectory(installed, update->installedDirectory_) != ZipVerdict::kReadable) {
    return nullptr;
  }
  update->buffer_.resize(kReadBlock);
  return update;
}

ByteRange DeltaUpdate::begin(const PublishedAsset& asset) {
  published_ = asset;
  // A build of the published size may already be the published one: its digest tells, while
  // the tail is on its way.
  if (isTarget_ && installed_.size() == asset.size) {
    hasher_.emplace();
    hashed_ = 0;
  }
  return delta::tailRead(asset.size, installed_.size() - installedDirectory_.end.directoryOffset);
}

DeltaUpdate::Next DeltaUpdate::readDirectory(platform::PartFile& file, const delta::LinkCosts& link,
                                             ByteRange& more) {
  const std::uint64_t size = published_.size;
  // A build held whole has nothing left to fetch or copy.
  if (held_.holds({0, size})) return Next::kPlanned;
  const std::uint64_t from = held_.runBefore(size);
  std::string tail;
  if (from == size || !readBack(file, from, size, tail)) return Next::kWhole;
  delta::EndRecord end;
  if (findEndRecord({from, tail}, size, end) != ZipVerdict::kReadable) return Next::kWhole;
  if (const std::optional<ByteRange> rest = delta::directoryRead(end, from)) {
    more = *rest;
    return Next::kMore;
  }
  if (readCentralDirectory({from, tail}, end, size, directory_) != ZipVerdict::kReadable) {
    return Next::kWhole;
  }
  std::vector<std::optional<std::uint64_t>> starts;
  if (locateInstalledData(installed_, installedDirectory_, directory_, starts) !=
      ZipVerdict::kReadable) {
    return Next::kWhole;
  }
  const std::vector<ByteRange> held = held_.ranges();
  const std::uint64_t requestBytes = delta::requestCost(link);
  plan_ = delta::planDelta(directory_, starts, held, requestBytes);
  if (!plan_.worthIt) return Next::kWhole;
  parts_ = inPieces(plan_.fetch, plan_.fetchBytes, requestBytes);
  copies_.assign(plan_.copies.size(), CopyState());
  pending_ = copies_.size();
  // Some heads may have come with the tail.
  for (const ByteRange& range : held) headsArrived(range);
  return Next::kPlanned;
}

std::uint64_t DeltaUpdate::arrived(ByteRange range) {
  const std::uint64_t added = held_.add(range);
  headsArrived(range);
  return added;
}

void DeltaUpdate::headsArrived(ByteRange range) {
  const std::vector<delta::PendingCopy>& copies = plan_.copies;
  // The copies are in file order, and so are their heads.
  const auto first = std::partition_point(
      copies.begin(), copies.end(),
      [&range](const delta::PendingCopy& copy) { return copy.headEnd <= range.from; });
  for (auto copy = first; copy != copies.end() && copy->headerOffset < range.to; ++copy) {
    const auto index = static_cast<std::size_t>(copy - copies.begin());
    if (copies_[index].done || !held_.holds({copy->headerOffset, copy->headEnd})) continue;
    ready_.insert(index);
  }
}

bool DeltaUpdate::resolve(std::size_t index, platform::PartFile& file) {
  const delta::PendingCopy& copy = plan_.copies[index];
  std::string head;
  if (!readBack(file, copy.headerOffset, copy.headEnd, head)) return false;
  // The installed entry's first bytes, as many as its file has: resolveCopy refuses fewer than it
  // needs.
  const std::uint64_t size = installed_.size();
  std::string start(copy.installedData < size ? static_cast<std::size_t>(std::min(
                                                    copy.checkLength, size - copy.installedData))
                                              : 0,
                    '\0');
  if (installed_.readAt(start.data(), start.size(), copy.installedData) != 0) return false;
  ByteRange source;
  if (resolveCopy(copy, directory_.entries[copy.entry], {copy.headerOffset, head}, start, source) !=
          delta::CopyVerdict::kCopy ||
      source.to > size) {
    return false;
  }
  CopyState& state = copies_[index];
  state.resolved = true;
  state.source = source;
  return true;
}

int DeltaUpdate::copySome(platform::PartFile& file, FileSink& sink, std::uint64_t most,
                          std::vector<ByteRange>& fetchInstead) {
  const auto finish = [this](std::size_t index) {
    copies_[index].done = true;
    ready_.erase(index);
    --pending_;
  };
  while (!ready_.empty() && most > 0) {
    const std::size_t index = *ready_.begin();
    const delta::PendingCopy& copy = plan_.copies[index];
    CopyState& state = copies_[index];
    if (!state.resolved && !resolve(index, file)) {
      fetchInstead.push_back(copy.to);
      finish(index);
      continue;
    }
    const std::uint64_t at = copy.to.from + state.made;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>({most, copy.to.to - at, buffer_.size()}));
    // The installed build changed or went since it was read: what is left of the copy comes
    // over the network.
    if (installed_.readAt(buffer_.data(), length, state.source.from + state.made) != 0) {
      fetchInstead.push_back({at, copy.to.to});
      finish(index);
      continue;
    }
    if (const int error = sink.write(at, buffer_.data(), length)) return error;
    held_.add({at, at + length});
    state.made += length;
    reused_ += length;
    most -= length;
    if (at + length == copy.to.to) finish(index);
  }
  return 0;
}

void DeltaUpdate::hashSome(std::uint64_t most) {
  if (!hasher_) return;
  const std::uint64_t size = installed_.size();
  while (hashed_ < size && most > 0) {
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>({most, size - hashed_, buffer_.size()}));
    if (installed_.readAt(buffer_.data(), length, hashed_) != 0) {
      hasher_.reset();
      return;
    }
    hasher_->update(buffer_.data(), length);
    hashed_ += length;
    most -= length;
  }
  if (hashed_ < size) return;
  alreadyInstalled_ = hasher_->finish() == published_.sha256;
  hasher_.reset();
}

}  // namespace tollivane::download
