// Reading a download back to hash it, the same on every platform.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "updater/platform/part_file.h"
#include "updater/platform/sha256.h"

namespace tollivane::platform {
namespace {

// Large enough that the reads cost little beside the hashing (larger blocks measured no faster),
// small enough to live on the stack: a download's prefix grows often, and each time costs no
// allocation.
constexpr std::size_t kReadBlock = 64 * 1024;

}  // namespace

int hashPartFile(PartFile& file, std::uint64_t from, std::uint64_t to, Sha256& hash) {
  char block[kReadBlock];
  while (from < to) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, to - from));
    std::size_t got = 0;
    if (const int error = file.readAt(block, wanted, from, got)) return error;
    if (got == 0) return EIO;
    hash.update(block, got);
    from += got;
  }
  return 0;
}

}  // namespace tollivane::platform
