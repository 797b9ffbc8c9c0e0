// Where a download's bytes go as they arrive: written into the part file at their place, handed
// to the system for writing to the disk in steps so that the final wait for it is short, and fed
// to the digest on their way. One job: what the bytes are and whether they are wanted is decided
// before they get here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/download/streaming_digest.h"
#include "updater/platform/part_file.h"

namespace tollivane::download {

class FileSink {
 public:
  // `file` must be open and outlive the sink.
  explicit FileSink(platform::PartFile& file) : file_(file) {}

  // Writes the `size` bytes at `data`, which belong at `offset`. Returns the system's error
  // number, or 0; the file's bytes there are not known after a failure.
  int write(std::uint64_t offset, const char* data, std::size_t size);
  // Writes as write() does bytes that came over the network, and counts them once written.
  int writeFetched(std::uint64_t offset, const char* data, std::size_t size) {
    const int error = write(offset, data, size);
    if (error == 0) fetched_ += size;
    return error;
  }
  // Bytes that came over the network, those dropped by a restart included: what the download cost.
  std::uint64_t fetched() const { return fetched_; }
  // Hashes at most `most` bytes of what was held out of order and is now in order up to
  // `heldPrefix`.
  void catchUp(std::uint64_t heldPrefix, std::uint64_t most) {
    digest_.catchUp(file_, heldPrefix, most);
  }
  // The digest of the whole file of `size` bytes; empty when it is not known (see
  // StreamingDigest::finish).
  std::string finishDigest(std::uint64_t size) { return digest_.finish(file_, size); }
  // Empties the file for a download that starts again from its first byte, hashed again when
  // `hashed`. Returns the system's error number, or 0.
  int restart(bool hashed);

  StreamingDigest& digest() { return digest_; }
  const StreamingDigest& digest() const { return digest_; }

 private:
  platform::PartFile& file_;
  StreamingDigest digest_;
  std::uint64_t fetched_ = 0;
};

}  // namespace tollivane::download
