// Shows what an update by delta would fetch and copy between two builds on disk, over links of
// the given rate and round trip, and checks that the plan rebuilds the new build byte for byte:
//
//   plan_delta INSTALLED NEW [MIB_PER_S:MS ...]
//
// One line a link (1:0, 1:50 and 8:150 unless given): the requests for the directory, the ranges
// and bytes fetched, the copies and bytes copied, and whether the plan is worth following.
// Exits 1 when a plan does not rebuild the new build, or a file cannot be read; 2 on wrong usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/delta_runs.h"

namespace {

bool readAll(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && in.is_open();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: plan_delta INSTALLED NEW [MIB_PER_S:MS ...]\n";
    return 2;
  }
  std::vector<std::string> links(argv + 3, argv + argc);
  if (links.empty()) links = {"1:0", "1:50", "8:150"};
  std::string installed;
  std::string fresh;
  if (!readAll(argv[1], installed) || !readAll(argv[2], fresh)) {
    std::cerr << "plan_delta: cannot read the builds\n";
    return 1;
  }
  const double size = static_cast<double>(fresh.size());
  std::printf("%s: %zu bytes\n", argv[2], fresh.size());
  int status = 0;
  for (const std::string& link : links) {
    const std::size_t colon = link.find(':');
    if (colon == std::string::npos) {
      std::cerr << "plan_delta: a link is MIB_PER_S:MS, not " << link << "\n";
      return 2;
    }
    const double rate = std::atof(link.substr(0, colon).c_str()) * 1024 * 1024;
    const double roundTrip = std::atof(link.substr(colon + 1).c_str()) / 1000;
    const tollivane::testing::DeltaRun run =
        tollivane::testing::planRun(argv[1], fresh, {rate, roundTrip});
    std::uint64_t held = 0;
    for (const auto& range : run.held) held += range.size();
    const auto& plan = run.plan;
    std::printf(
        "%6s MiB/s %4s ms: directory %d request(s) %9llu B; fetch %5zu ranges %10llu B "
        "(%5.2f %% with the directory's); copy %5zu %10llu B; request cost %llu B; %s\n",
        link.substr(0, colon).c_str(), link.substr(colon + 1).c_str(), run.directoryRequests,
        static_cast<unsigned long long>(held), plan.fetch.size(),
        static_cast<unsigned long long>(plan.fetchBytes),
        100.0 * static_cast<double>(plan.fetchBytes + held) / size, plan.copies.size(),
        static_cast<unsigned long long>(plan.copyBytes),
        static_cast<unsigned long long>(tollivane::delta::requestCost({rate, roundTrip})),
        plan.worthIt ? "worth it" : "download whole");
    if (run.plan.copies.empty()) continue;
    const tollivane::testing::Assembly assembly =
        tollivane::testing::assemble(installed, fresh, run);
    if (assembly.fetchedCopies > 0) {
      std::printf("  %zu copies did not resolve: %llu B fetched instead\n", assembly.fetchedCopies,
                  static_cast<unsigned long long>(assembly.fetchedCopyBytes));
    }
    if (!assembly.problem.empty()) {
      std::printf("  the plan is wrong: %s\n", assembly.problem.c_str());
      status = 1;
    } else if (assembly.bytes != fresh) {
      std::printf("  the assembled build is not the new one: its digest would be refused\n");
      status = 1;
    }
  }
  return status;
}
