// The download itself: one libcurl multi loop on the calling thread that fetches the file into a
// part file over one or more connections, resumes what broke off and tries again within the
// retry budget. It knows nothing of the target beyond the part file it writes.
#pragma once

#include <curl/curl.h>

#include <string>

#include "updater/platform.h"
#include "updater/transfer.h"

namespace tollivane::download {

// Fetches `address` into `file`, which must be open and empty. Every connection starts from a
// copy of `pattern`'s options; `pattern` stays the caller's. Returns kDownloaded once every byte
// of the file is in `file` (not yet on the disk), or the failure that ended the download: the
// first one that is final, or the last transient one once the retry budget is spent.
TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings);

// libcurl's write callback for every connection of a download: puts itemCount items of itemSize
// bytes where they belong in the part file. Returns itemCount, or less to end that connection:
// when the file could not take them, or the connection reached bytes another one holds.
std::size_t writeChunk(char* data, std::size_t itemSize, std::size_t itemCount, void* connection);

}  // namespace tollivane::download
