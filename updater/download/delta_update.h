// An update that takes the installed build's unchanged entries instead of fetching them: the
// installed build read as its seed, the published build's tail read for its directory, the plan of
// what to fetch (delta/delta_plan.h), and the copies made from the installed build as their
// entries' heads arrive. The download's loop fetches what it is told, hands over what arrived and
// lets it copy between its steps; the bytes it copies go through the file sink, so the digest
// follows them as it follows fetched ones. The installed build is only ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "updater/delta/byte_range.h"
#include "updater/delta/delta_plan.h"
#include "updater/download/file_sink.h"
#include "updater/platform/installed_file.h"
#include "updater/platform/part_file.h"
#include "updater/platform/sha256.h"
#include "updater/release_record.h"

namespace tollivane::download {

class DeltaUpdate {
 public:
  // The installed build open in `installed` as the seed of an update, when its central directory
  // reads back within the file's bounds; null when it does not (not a zip, damaged, zip64, or
  // unreadable): the build is then downloaded whole. `installed` must outlive the update. Only
  // when it `isTarget` may it be kept as it is (alreadyInstalled); another edition's build is
  // copied from, however much of it the new build is.
  static std::unique_ptr<DeltaUpdate> open(platform::InstalledFile& installed, bool isTarget);

  // The publisher published `asset` as the build. Returns the tail to fetch first: one bounded
  // range from the published size, that holds the end record and most times the whole directory.
  delta::ByteRange begin(const PublishedAsset& asset);

  // What the bytes held so far tell, once the tail (and any more asked for) has arrived.
  enum class Next {
    kPlanned,  // the plan is made: fetch plan().fetch, and the copies follow their heads
    kMore,     // fetch `more` first, the rest of the directory, and read again
    kWhole,    // no update: the build is not a zip this reader takes, or too little is reusable
  };
  // Reads the new build's directory from what `file` holds and plans the update over a link of
  // `link`. Fails to kWhole when the part file or the installed build cannot be read.
  Next readDirectory(platform::PartFile& file, const delta::LinkCosts& link,
                     delta::ByteRange& more);
  const delta::DeltaPlan& plan() const { return plan_; }
  // The plan's ranges to fetch as the parts of the download, in file order: a long range comes in
  // pieces, so that the connections all work near the build's beginning before they move on and
  // the digest follows the bytes held rather than wait for one long part at the end.
  const std::vector<delta::ByteRange>& parts() const { return parts_; }

  // `range` of the build arrived over the network and is in the part file. Returns how many of
  // its bytes were not held before.
  std::uint64_t arrived(delta::ByteRange range);
  // Makes the copies whose entries' heads are held, in file order, at most `most` bytes of them
  // now, writing them through `sink`. A copy whose head shows that the installed bytes are not
  // the new entry's (delta::resolveCopy), or whose installed bytes cannot be read, is added to
  // `fetchInstead`: its bytes are to be fetched. Returns the system's error number when the part
  // file could not be written (its bytes there are not known then), or 0.
  int copySome(platform::PartFile& file, FileSink& sink, std::uint64_t most,
               std::vector<delta::ByteRange>& fetchInstead);
  // Whether copies are ready to be made now.
  bool copying() const { return !ready_.empty(); }
  // Every copy is made, or to be fetched instead.
  bool copiesDone() const { return pending_ == 0; }

  // Bytes of the build held: arrived and copied.
  std::uint64_t held() const { return held_.total(); }
  // The first byte of the build not held: the digest can follow the build up to here.
  std::uint64_t heldPrefix() const { return held_.prefix(); }
  // Bytes copied from the installed build.
  std::uint64_t reused() const { return reused_; }

  // Whether the installed build, of the published size, is still being hashed to tell whether it
  // already is the published build.
  bool hashing() const { return hasher_.has_value(); }
  // Hashes at most `most` more bytes of the installed build. A read that fails ends the hashing:
  // the update then goes on as if the build were another.
  void hashSome(std::uint64_t most);
  // The installed build has the published size and digest: there is nothing to download.
  bool alreadyInstalled() const { return alreadyInstalled_; }

 private:
  // What became of one copy of the plan.
  struct CopyState {
    bool resolved = false;  // its source is known (resolveCopy said kCopy)
    bool done = false;      // made, or handed back to be fetched
    delta::ByteRange source;
    std::uint64_t made = 0;  // bytes of it copied so far
  };

  DeltaUpdate(platform::InstalledFile& installed, bool isTarget)
      : installed_(installed), isTarget_(isTarget) {}
  // Marks ready the copies whose heads meet `range` and are now held whole.
  void headsArrived(delta::ByteRange range);
  // Resolves copy `index` against its head in `file` and the installed entry's first bytes.
  // Returns false when it is to be fetched instead.
  bool resolve(std::size_t index, platform::PartFile& file);

  platform::InstalledFile& installed_;
  bool isTarget_;
  delta::CentralDirectory installedDirectory_;
  PublishedAsset published_;
  delta::CentralDirectory directory_;  // the new build's
  delta::DeltaPlan plan_;
  std::vector<delta::ByteRange> parts_;
  std::vector<CopyState> copies_;  // one for each of plan_.copies
  std::set<std::size_t> ready_;    // copies whose heads are held, not yet done, in file order
  std::size_t pending_ = 0;        // copies not yet done
  delta::HeldRanges held_;
  std::uint64_t reused_ = 0;
  std::vector<char> buffer_;  // what one read of the installed build brings
  std::optional<platform::Sha256> hasher_;
  std::uint64_t hashed_ = 0;
  bool alreadyInstalled_ = false;
};

}  // namespace tollivane::download
