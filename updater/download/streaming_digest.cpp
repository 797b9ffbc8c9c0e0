#include "updater/download/streaming_digest.h"

#include <algorithm>

namespace tollivane::download {

void StreamingDigest::start() {
  if (!unreadable_) hasher_.emplace();
}

void StreamingDigest::restart(bool needed) {
  hashed_ = 0;
  if (needed) start();
}

void StreamingDigest::passing(std::uint64_t offset, const char* data, std::size_t size) {
  if (!hasher_ || offset != hashed_) return;
  const auto began = std::chrono::steady_clock::now();
  hasher_->update(data, size);
  hashingTime_ += std::chrono::steady_clock::now() - began;
  timedBytes_ += size;
  hashed_ += size;
}

void StreamingDigest::catchUp(platform::PartFile& file, std::uint64_t heldPrefix,
                              std::uint64_t most) {
  if (!hasher_ || hashed_ >= heldPrefix) return;
  heldPrefix = hashed_ + std::min(heldPrefix - hashed_, most);
  const auto began = std::chrono::steady_clock::now();
  if (platform::hashPartFile(file, hashed_, heldPrefix, *hasher_) != 0) {
    // The download itself goes on, unchecked.
    hasher_.reset();
    unreadable_ = true;
    return;
  }
  hashingTime_ += std::chrono::steady_clock::now() - began;
  timedBytes_ += heldPrefix - hashed_;
  hashed_ = heldPrefix;
}

double StreamingDigest::hashRate() const {
  const double seconds = std::chrono::duration<double>(hashingTime_).count();
  return hasher_ && seconds > 0 ? static_cast<double>(timedBytes_) / seconds : 0;
}

std::string StreamingDigest::finish(platform::PartFile& file, std::uint64_t size) {
  catchUp(file, size);
  if (!hasher_ || hashed_ != size) return {};
  std::string digest = hasher_->finish();
  hasher_.reset();
  return digest;
}

}  // namespace tollivane::download
