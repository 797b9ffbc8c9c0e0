// The files to remove when the program is ended from outside (a signal on POSIX systems, Ctrl+C
// or a closed console window on Windows) while they are unfinished. A fixed table with no
// allocation and no locks, so that the code that ends the program may read it from a signal
// handler or from the console's own thread.
#pragma once

#include <string>

namespace tollivane::platform {

// One file in the table, owned by whoever made it. While armed, an ending program removes the
// file at the path given; once disarmed or destroyed, it does not. Moving is not allowed: the
// slot is the object's for its lifetime.
class PendingRemoval {
 public:
  PendingRemoval() = default;
  ~PendingRemoval() { release(); }
  PendingRemoval(const PendingRemoval&) = delete;
  PendingRemoval& operator=(const PendingRemoval&) = delete;

  // Remembers `path` for removal, in place of any earlier one. Returns false, with nothing
  // remembered, when the path is too long or the table is full; that file then stays behind
  // when the program is ended and is left for the next run's clean-up of stale part files.
  bool arm(const std::string& path);
  // Forgets the path: the program no longer removes it if it is ended. Safe at any time.
  void disarm();

 private:
  void release();
  int slot_ = -1;  // -1 while no slot of the table is this object's
};

// Calls `remove` with the path of every armed file, for the code that ends the program. Uses only
// what is safe in a signal handler; a path is handed to `remove` at most once.
void removePendingFiles(void (*remove)(const char* path));

}  // namespace tollivane::platform
