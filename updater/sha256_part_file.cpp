// Reading a download back to hash it, the same on every platform.
#include <cstdint>
#include <memory>

#include "updater/platform.h"

namespace tollivane::platform {
namespace {

// Large enough that the reads cost little beside the hashing (a larger block measured no faster),
// small enough to stay in the processor's cache.
constexpr std::size_t kReadBlock = 256 * 1024;

}  // namespace

std::string sha256OfPartFile(PartFile& file) {
  const std::unique_ptr<char[]> block(new char[kReadBlock]);
  Sha256 hash;
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    if (file.readAt(block.get(), kReadBlock, offset, got) != 0) return {};
    if (got == 0) return hash.finish();
    hash.update(block.get(), got);
    offset += got;
  }
}

}  // namespace tollivane::platform
