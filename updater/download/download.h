// The download itself: fetches the file into a part file over one or more connections, resumes
// what broke off and tries again within the retry budget. It knows nothing of the target beyond
// the part file it writes.
#pragma once

#include <curl/curl.h>

#include <string>

#include "updater/platform/part_file.h"
#include "updater/transfer_result.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

// Fetches `address` into `file`, which must be open and empty. Every connection starts from a
// copy of `pattern`'s options; `pattern` stays the caller's. Returns kDownloaded once every byte
// of the file is in `file` (not yet on the disk), or the failure that ended the download: the
// first one that is final, or the last transient one once the retry budget is spent.
TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings);

}  // namespace tollivane::download
