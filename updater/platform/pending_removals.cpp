#include "updater/platform/pending_removals.h"

#include <atomic>
#include <cstring>

namespace tollivane::platform {
namespace {

// What a slot of the table is doing. Only the owner moves a slot between kClaimed and kArmed;
// the ending code moves it from kArmed to kRemoving, and it stays there: the program is ending.
enum SlotState : int { kFree, kClaimed, kArmed, kRemoving };

// Long enough for any path the systems accept (PATH_MAX on Linux, long paths on Windows are
// rarer still); a longer one is simply not remembered.
constexpr std::size_t kPathCapacity = 4096;
// A run has one part file; the rest is room for tests that hold several at once.
constexpr int kSlots = 8;

struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathCapacity];
};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

// Never destroyed and zero-initialized at load time: safe to read while the program ends.
Slot gSlots[kSlots];

}  // namespace

bool PendingRemoval::arm(const std::string& path) {
  if (slot_ < 0) {
    for (int i = 0; i < kSlots && slot_ < 0; ++i) {
      int expected = kFree;
      if (gSlots[i].state.compare_exchange_strong(expected, kClaimed)) slot_ = i;
    }
    if (slot_ < 0) return false;
  }
  disarm();
  Slot& slot = gSlots[slot_];
  if (path.size() >= kPathCapacity || slot.state.load() != kClaimed) return false;
  std::memcpy(slot.path, path.c_str(), path.size() + 1);
  // Armed only once the whole path is in place: the ending code never reads half of one.
  slot.state.store(kArmed);
  return true;
}

void PendingRemoval::disarm() {
  if (slot_ < 0) return;
  int expected = kArmed;
  gSlots[slot_].state.compare_exchange_strong(expected, kClaimed);
}

void PendingRemoval::release() {
  if (slot_ < 0) return;
  int expected = kArmed;
  gSlots[slot_].state.compare_exchange_strong(expected, kClaimed);
  expected = kClaimed;
  gSlots[slot_].state.compare_exchange_strong(expected, kFree);
  slot_ = -1;
}

void removePendingFiles(void (*remove)(const char* path)) {
  for (Slot& slot : gSlots) {
    int expected = kArmed;
    if (slot.state.compare_exchange_strong(expected, kRemoving)) remove(slot.path);
  }
}

}  // namespace tollivane::platform
