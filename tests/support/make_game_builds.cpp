// Writes builds shaped like a desktop game's fat jar into a folder, for the planner's figures and
// for whoever measures updates:
//
//   make_game_builds FOLDER [SIZE_MB]
//
// installed.jar (about SIZE_MB megabytes, 100 unless given), and what may follow it:
// next-edge.jar (every time stamp changed, 3 % of the classes changed, 1 % added, one atlas
// changed), release-jump.jar (about 40 % changed) and other-level.jar (the same files deflated at
// another level: nothing to reuse but the stored music). The same arguments give the same bytes.
// Exits 1 when a file cannot be written, 2 on wrong usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/game_builds.h"

namespace {

using tollivane::testing::ZipMember;

bool write(const std::string& path, const std::vector<ZipMember>& members) {
  const std::string bytes = tollivane::testing::writeZip(members);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "make_game_builds: cannot write " << path << "\n";
    return false;
  }
  std::printf("%-40s %10zu bytes, %zu entries\n", path.c_str(), bytes.size(), members.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: make_game_builds FOLDER [SIZE_MB]\n";
    return 2;
  }
  const std::string folder = argv[1];
  const double megabytes = argc == 3 ? std::atof(argv[2]) : 100;
  if (!(megabytes > 0)) {
    std::cerr << "make_game_builds: SIZE_MB must be a positive number\n";
    return 2;
  }
  namespace t = tollivane::testing;
  const auto size = static_cast<std::uint64_t>(megabytes * 1e6);
  const std::vector<ZipMember> installed = t::gameBuild(size, 1);
  const bool written =
      write(folder + "/installed.jar", installed) &&
      write(folder + "/next-edge.jar", t::nextBuild(installed, t::kNextEdgeBuild, 2)) &&
      write(folder + "/release-jump.jar", t::nextBuild(installed, t::kReleaseJump, 3)) &&
      write(folder + "/other-level.jar", t::gameBuild(size, 1, t::Descriptor::kSigned, 1));
  return written ? 0 : 1;
}
