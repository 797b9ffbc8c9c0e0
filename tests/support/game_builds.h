// Builds shaped like a desktop game's fat jar, made by the tests and tools themselves: many small
// classes, a few natives, sounds and music, sprite atlases, and what changes from one build to the
// next.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/zip_writer.h"

namespace tollivane::testing {

// A build of about `size` bytes once written (writeZip), the same for the same `seed`. Music is
// stored, everything else deflated at `level`. The deflated entries are followed by
// `descriptor`, as Java's ZipOutputStream follows them by a signed one; stored entries never are.
std::vector<ZipMember> gameBuild(std::uint64_t size, std::uint64_t seed,
                                 Descriptor descriptor = Descriptor::kSigned, int level = 6);

// What the next build changes.
struct BuildChange {
  double classesChanged = 0;  // share of the classes whose bytes change
  double classesAdded = 0;    // new classes, as a share of the classes there were
  double mediaChanged = 0;    // share of the natives, sounds and music that change
  int atlasesChanged = 0;     // how many sprite atlases change
  std::uint32_t dosTime = 0;  // every entry's time stamp in the new build
};

// The next edge build: every time stamp changed, a few classes changed and added, one atlas.
inline constexpr BuildChange kNextEdgeBuild{0.03, 0.01, 0, 1, 0x5A420000};
// A jump between two releases: about 40 % of everything changed.
inline constexpr BuildChange kReleaseJump{0.4, 0.05, 0.4, 3, 0x5B010000};

// `build` with `change` applied: changed entries get new bytes of about their old size (deflated
// at level 6), new classes come after the other classes, everything else keeps its bytes. The same
// for the same `seed`.
std::vector<ZipMember> nextBuild(const std::vector<ZipMember>& build, const BuildChange& change,
                                 std::uint64_t seed);

}  // namespace tollivane::testing
