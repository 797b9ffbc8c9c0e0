// The download itself: fetches the file into a part file over one or more connections, resumes
// what broke off and tries again within the retry budget. It knows nothing of the target beyond
// the part file it writes.
#pragma once

#include <curl/curl.h>

#include <string>

#include "updater/platform/installed_file.h"
#include "updater/platform/part_file.h"
#include "updater/transfer_result.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

// Fetches `address` into `file`, which must be open and empty. Every connection starts from a
// copy of `pattern`'s options; `pattern` stays the caller's. Returns kDownloaded once every byte
// of the file is in `file` (not yet on the disk), or the failure that ended the download: the
// first one that is final, or the last transient one once the retry budget is spent.
// With the build already `installed` (open, read only, outliving the call), the download is an
// update where the publisher gives the build's digest: what the two builds share is copied from
// `installed` and only the rest is fetched, and the result is kDownloaded with alreadyInstalled
// when `installed` already is the published build (`file` is then not to replace it). Whatever
// the update meets, it falls back on the whole download.
TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings,
                     platform::InstalledFile* installed = nullptr);

}  // namespace tollivane::download
