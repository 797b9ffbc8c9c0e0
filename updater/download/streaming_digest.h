// The SHA-256 of a download, taken as its bytes arrive rather than by reading the whole file back
// after the last one: bytes that continue what has been hashed are hashed on their way, the others
// are read back from the part file once everything before them is held. How fast hashing goes
// also steers how the parts are dealt (see SharePolicy::takerShare).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "updater/platform/part_file.h"
#include "updater/platform/sha256.h"

namespace tollivane::download {

class StreamingDigest {
 public:
  // Hashing starts (or starts again) from byte 0. Bytes that already passed are read back later.
  void start();
  // The digest is not needed: nothing more is hashed until the next start.
  void stop() { hasher_.reset(); }
  // The download starts again from its first byte: so does the hashing, when `needed` and the
  // file could be read back so far.
  void restart(bool needed);

  // `size` bytes of the file that belong at `offset` arrived. Those that continue what has been
  // hashed are hashed on the way; the others are left to catchUp.
  void passing(std::uint64_t offset, const char* data, std::size_t size);
  // Hashes what `file` holds in order up to `heldPrefix` and was not hashed yet, at most `most`
  // bytes of it now. What cannot be read back cannot be checked: the hashing then ends for the
  // rest of the download.
  void catchUp(platform::PartFile& file, std::uint64_t heldPrefix,
               std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
  // Whether catchUp has more to hash up to `heldPrefix`.
  bool behind(std::uint64_t heldPrefix) const { return hasher_ && hashed_ < heldPrefix; }
  // Bytes a second that hashing has managed so far; 0 while nothing was hashed or nothing is
  // to be hashed.
  double hashRate() const;
  // The digest of the whole file of `size` bytes, as 64 lowercase hex digits, once the rest is
  // read back. Empty when it is not known: nothing was hashed, the file could not be read back,
  // or the system could not hash. The hashing is over afterwards, until the next start.
  std::string finish(platform::PartFile& file, std::uint64_t size);

 private:
  std::optional<platform::Sha256> hasher_;  // while the digest may be needed
  std::uint64_t hashed_ = 0;                // the bytes before this went into the hasher
  std::uint64_t timedBytes_ = 0;            // bytes hashed, over the time that took
  std::chrono::steady_clock::duration hashingTime_{};
  bool unreadable_ = false;  // the part file could not be read back: nothing can be checked
};

}  // namespace tollivane::download
