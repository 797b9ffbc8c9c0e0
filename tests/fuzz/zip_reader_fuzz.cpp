// libFuzzer target for the zip reader and the plan: any bytes as a new build, read as the first
// requests would read its tail and directory, then planned against itself and every copy
// resolved. Built only with clang and UPDATER_FUZZ (tests/fuzz/CMakeLists.txt):
//
//   cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DUPDATER_FUZZ=ON
//   cmake --build build-fuzz --target zip_reader_fuzz && build-fuzz/tests/fuzz/zip_reader_fuzz
//
// A crash or a sanitizer's report is a finding; every verdict is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/delta/delta_plan.h"
#include "updater/delta/tail_read.h"

namespace tollivane::delta {
namespace {

void readAndPlan(std::string_view file) {
  const std::uint64_t size = file.size();
  const ByteRange tail = tailRead(size, 0);
  EndRecord end;
  if (findEndRecord({tail.from, file.substr(tail.from)}, size, end) != ZipVerdict::kReadable) {
    return;
  }
  std::uint64_t from = tail.from;
  if (const auto rest = directoryRead(end, tail.from)) from = rest->from;
  CentralDirectory directory;
  if (readCentralDirectory({from, file.substr(from)}, end, size, directory) !=
      ZipVerdict::kReadable) {
    return;
  }
  // The build reused against itself, its data where its own local headers say; only its directory
  // held, and requests that cost little, so that small archives are copied from too.
  std::vector<std::optional<std::uint64_t>> data(directory.entries.size());
  for (std::size_t i = 0; i < directory.entries.size(); ++i) {
    std::uint64_t start = 0;
    if (findData(directory.entries[i], {0, file}, start) == ZipVerdict::kReadable) data[i] = start;
  }
  const DeltaPlan plan = planDelta(directory, data, {{end.directoryOffset, size}}, 16);
  for (const PendingCopy& copy : plan.copies) {
    if (copy.headEnd > size || copy.installedData > size) __builtin_trap();
    ByteRange source;
    const CopyVerdict verdict = resolveCopy(
        copy, directory.entries[copy.entry],
        {copy.headerOffset, file.substr(copy.headerOffset, copy.headEnd - copy.headerOffset)},
        file.substr(copy.installedData, copy.checkLength), source);
    if (verdict == CopyVerdict::kCopy && (source.to > size || source.size() != copy.to.size())) {
      __builtin_trap();
    }
  }
}

}  // namespace
}  // namespace tollivane::delta

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tollivane::delta::readAndPlan(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
