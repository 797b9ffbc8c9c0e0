// Reading the installed build for an update that reuses its unchanged entries: its central
// directory, and where the data of the entries the new build can reuse begins. The file is only
// read (see platform/installed_file.h); what is read is checked as the new build's is.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "updater/delta/zip_reader.h"
#include "updater/platform/installed_file.h"

namespace tollivane::delta {

// Reads the central directory of the installed build open in `file`. kUnreadable when reading
// failed; otherwise what findEndRecord and readCentralDirectory found (kNotZip for an empty file).
ZipVerdict readInstalledDirectory(platform::InstalledFile& file, CentralDirectory& directory);

// For each entry of `fresh`, where the compressed bytes it can reuse begin in the installed build
// open in `file`, whose directory is `installed`: matchEntries' matches, each checked against its
// local header in the installed file (findData). Absent where there is no match, or where the
// local header disagrees with its directory. Reads the headers in file order, several at a time.
// kUnreadable, and no result, when reading failed; kReadable otherwise.
ZipVerdict locateInstalledData(platform::InstalledFile& file, const CentralDirectory& installed,
                               const CentralDirectory& fresh,
                               std::vector<std::optional<std::uint64_t>>& dataStarts);

}  // namespace tollivane::delta
