#include "tests/support/delta_runs.h"

#include <algorithm>
#include <string_view>

#include "updater/delta/installed_build.h"
#include "updater/delta/tail_read.h"
#include "updater/platform/installed_file.h"

namespace tollivane::testing {

using delta::ByteRange;
using delta::ZipVerdict;

DeltaRun planRun(const std::string& installedPath, const std::string& fresh,
                 const delta::LinkCosts& costs) {
  DeltaRun run;
  platform::InstalledFile file;
  delta::CentralDirectory installed;
  if (file.open(installedPath) == 0) run.installed = readInstalledDirectory(file, installed);
  const bool reusable = run.installed == ZipVerdict::kReadable;

  const std::uint64_t size = fresh.size();
  const ByteRange tail =
      delta::tailRead(size, reusable ? file.size() - installed.end.directoryOffset : 0);
  ByteRange held = tail;
  run.directoryRequests = 1;
  delta::EndRecord end;
  run.fresh = findEndRecord({tail.from, std::string_view(fresh).substr(tail.from)}, size, end);
  if (run.fresh == ZipVerdict::kReadable) {
    if (const auto rest = delta::directoryRead(end, tail.from)) {
      held.from = rest->from;
      ++run.directoryRequests;
    }
    run.fresh = readCentralDirectory({held.from, std::string_view(fresh).substr(held.from)}, end,
                                     size, run.directory);
  }
  run.held = {held};
  if (!reusable || run.fresh != ZipVerdict::kReadable) return run;
  std::vector<std::optional<std::uint64_t>> installedData;
  if (locateInstalledData(file, installed, run.directory, installedData) != ZipVerdict::kReadable) {
    run.installed = ZipVerdict::kUnreadable;
    return run;
  }
  run.plan = planDelta(run.directory, installedData, run.held, requestCost(costs));
  return run;
}

Assembly assemble(const std::string& installed, const std::string& fresh, const DeltaRun& run) {
  Assembly result;
  std::string& out = result.bytes;
  std::string& problem = result.problem;
  out.assign(fresh.size(), '\0');
  enum Source : char { kNothing, kNetwork, kCopy };
  std::vector<Source> source(fresh.size(), kNothing);
  const auto bring = [&](const ByteRange& range) {
    if (range.from >= range.to || range.to > fresh.size()) {
      problem = "a range to fetch is empty or outside the build";
      return;
    }
    out.replace(range.from, range.size(), fresh, range.from, range.size());
    std::fill(source.begin() + range.from, source.begin() + range.to, kNetwork);
  };
  for (const ByteRange& range : run.held) bring(range);
  std::uint64_t previous = 0;
  for (const ByteRange& range : run.plan.fetch) {
    if (range.from < previous) problem = "ranges to fetch out of order or overlapping";
    previous = range.to;
    bring(range);
  }
  previous = 0;
  for (const delta::PendingCopy& copy : run.plan.copies) {
    if (!problem.empty()) return result;
    if (copy.to.from < previous || copy.to.from >= copy.to.to || copy.to.to > fresh.size() ||
        copy.entry >= run.directory.entries.size() || copy.headEnd > copy.to.from ||
        copy.headerOffset >= copy.headEnd) {
      problem = "copies out of order, empty, outside the build or of no entry";
      return result;
    }
    previous = copy.to.to;
    const delta::ZipEntry& entry = run.directory.entries[copy.entry];
    for (std::uint64_t i = copy.headerOffset; i < copy.headEnd; ++i) {
      if (source[i] != kNetwork) {
        problem = "a copy whose head is not fetched: " + entry.name;
        return result;
      }
    }
    for (std::uint64_t i = copy.to.from; i < copy.to.to; ++i) {
      if (source[i] != kNothing) {
        problem = "a copy over fetched bytes: " + entry.name;
        return result;
      }
    }
    ByteRange from;
    const delta::HeldBytes head{
        copy.headerOffset,
        std::string_view(out).substr(copy.headerOffset, copy.headEnd - copy.headerOffset)};
    const std::string_view installedStart =
        std::string_view(installed).substr(copy.installedData, copy.checkLength);
    const delta::CopyVerdict verdict = resolveCopy(copy, entry, head, installedStart, from);
    if (verdict == delta::CopyVerdict::kShort || from.to > installed.size()) {
      problem = "a copy that asks for more than the plan fetched: " + entry.name;
      return result;
    }
    if (verdict == delta::CopyVerdict::kFetch) {
      bring(copy.to);
      ++result.fetchedCopies;
      result.fetchedCopyBytes += copy.to.size();
      continue;
    }
    std::fill(source.begin() + copy.to.from, source.begin() + copy.to.to, kCopy);
    out.replace(copy.to.from, copy.to.size(), installed, from.from, from.size());
  }
  for (std::uint64_t i = 0; i < fresh.size() && problem.empty(); ++i) {
    if (source[i] == kNothing)
      problem = "byte " + std::to_string(i) + " neither fetched nor copied";
  }
  return result;
}

}  // namespace tollivane::testing
