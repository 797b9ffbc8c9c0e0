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

// A build already on the disk that the download may take from.
struct Seed {
  platform::InstalledFile* file = nullptr;  // open, read only; none: a whole download
  bool isTarget = false;  // it is the file the download replaces, not another edition's
};

// Fetches `address` into `file`, which must be open and empty. Every connection starts from a
// copy of `pattern`'s options; `pattern` stays the caller's. Returns kDownloaded once every byte
// of the file is in `file` (not yet on the disk), or the failure that ended the download: the
// first one that is final, or the last transient one once the retry budget is spent.
// With a `seed` (its file outliving the call), the download is an update where the publisher
// gives the build's digest: what the two builds share is copied from the seed and only the rest
// is fetched. When the seed is the target and already is the published build, the result is
// kDownloaded with alreadyInstalled, and `file` is not to replace it. Whatever the update meets,
// it falls back on the whole download.
TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings, const Seed& seed = {});

}  // namespace tollivane::download
