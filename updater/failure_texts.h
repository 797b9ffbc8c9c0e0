// The texts a failure becomes: the player's account of a failed download (a proxy's failure named
// by the proxy's host and port and where its setting came from, a certificate out of date by this
// computer's date), of a retry, and of the versions that exist. What comes from outside (paths,
// libcurl's words, a proxy's name) reaches the player as printable ASCII only.
#pragma once

#include <string>
#include <vector>

#include "updater/transfer_events.h"
#include "updater/transfer_result.h"

namespace tollivane {

// Whether `result` says that the version asked for does not exist (a 404): the player is then
// shown the versions that do.
bool isMissingVersion(const TransferResult& result);

// The player's account of a failed transfer, for `targetPath`: what went wrong, for a missing
// version the `recentVersions` that exist, a technical detail where there is one, and that the
// existing file was not changed.
std::string describeFailure(const TransferResult& result, const std::string& targetPath,
                            const std::vector<std::string>& recentVersions = {});

// The line that shows `versions` to the player (texts::kRecentVersionsPrefix, the versions joined
// with ", ", a line end), or an empty text when there are none.
std::string formatRecentVersions(const std::vector<std::string>& versions);

// The player's line about a fault the download will get over: what happened, how far the file
// had got, and when the next try comes.
std::string describeRetry(const RetryNotice& notice);

}  // namespace tollivane
