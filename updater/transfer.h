// Fetching one download address over HTTPS into the target file. The target is replaced only by
// a complete, good download: the body streams into a new file beside the target, which is put in
// its place in one step once everything has arrived and is on the disk.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "updater/transfer_result.h"
#include "updater/transfer_settings.h"

namespace tollivane {

struct TransferHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The one owner of a libcurl easy handle; releasing it cleans the handle up.
using TransferHandle = std::unique_ptr<CURL, TransferHandleCleanup>;

// Makes a new transfer handle. Returns null when libcurl cannot make one.
TransferHandle createTransfer();

// Fetches `address`, following https redirections, and on success replaces `targetPath` with the
// body of the final answer. Takes over and releases `handle`, whose options every connection
// starts from. Faults that may pass are met with retries that resume where the file broke off,
// each starting again at `address`; a large file from a host that serves ranges comes over
// several connections. Each request goes through the player's proxy (settings.proxies, or else
// the environment's or the system's, read now). On every failure nothing is left beside the target
// and the target is untouched.
TransferResult runTransfer(TransferHandle handle, const std::string& address,
                           const std::string& targetPath, const TransferSettings& settings = {});

// Asks the hosting service's API for the publisher's newest versions
// (settings.publisher.recentAddress), through the player's proxy as runTransfer goes, and waits
// for them within the API's time limit. Takes over and releases `handle`, whose options the
// request starts from. Returns them newest first; empty when the API tells none, whatever the
// reason.
std::vector<std::string> askRecentVersions(TransferHandle handle, const TransferSettings& settings);

}  // namespace tollivane
