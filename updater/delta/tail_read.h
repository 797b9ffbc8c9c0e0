// The first requests of a delta: the new build's tail, for its end record and central directory.
// Each is one bounded range computed from the published size: the host's storage does not promise
// suffix ranges ("bytes=-N"), and it answers a multi-range request with 501. Pure: no I/O.
#pragma once

#include <cstdint>
#include <optional>

#include "updater/delta/byte_range.h"
#include "updater/delta/zip_reader.h"

namespace tollivane::delta {

// The last bytes of a build of `buildSize` bytes to fetch first: enough to find its end record
// behind the longest comment (kEndSearchSpan), and to hold a directory like `expectedTail` with
// room to grow, so that most times this one request brings the whole directory. `expectedTail` is
// what follows the installed build's directory offset (its directory, end record and comment);
// 0 when there is no installed build to go by.
ByteRange tailRead(std::uint64_t buildSize, std::uint64_t expectedTail);

// The part of the directory that `end` describes and the tail, which begins at `tailFrom`, did not
// bring, as one bounded range. Absent when the tail holds the whole directory.
std::optional<ByteRange> directoryRead(const EndRecord& end, std::uint64_t tailFrom);

}  // namespace tollivane::delta
