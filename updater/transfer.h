// Fetching one download address over HTTPS into the target file. The target is replaced only by
// a complete, good download: the body streams into a new file beside the target, which is put in
// its place in one step once everything has arrived and is on the disk.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "updater/download/retry_policy.h"
#include "updater/paths.h"

namespace tollivane {

struct TransferHandleCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// The one owner of a libcurl easy handle; releasing it cleans the handle up.
using TransferHandle = std::unique_ptr<CURL, TransferHandleCleanup>;

// Makes a new transfer handle. Returns null when libcurl cannot make one.
TransferHandle createTransfer();

// What became of a transfer. Anything but kDownloaded leaves the target exactly as it was.
enum class TransferStatus {
  kDownloaded,
  kFolderMissing,        // the target's folder does not exist; nothing was sent or created
  kTargetIsFolder,       // the target path names a folder; nothing was sent or created
  kDanglingLink,         // the target is a link to nothing; nothing was sent or created
  kHttpError,            // the final answer carried an error status (httpStatus)
  kUnexpectedAnswer,     // the final answer was neither a file nor an error (httpStatus)
  kConnectionFailed,     // the host could not be resolved or reached
  kSecureChannelFailed,  // TLS failed, or the certificate was not trusted
  kInsecureRedirect,     // a redirection led to an address that is not https
  kCut,                  // the connection broke before the whole body arrived
  kStalled,              // nothing arrived for longer than the stall limit
  kWriteFailed,          // the file beside the target could not be created or written
  kDigestMismatch,       // the file is not what the publisher published (detail says how)
  kFailed,               // any other failure of libcurl
};

struct TransferResult {
  TransferStatus status = TransferStatus::kFailed;
  long httpStatus = 0;  // of the final answer, when one arrived
  CURLcode curlCode = CURLE_OK;
  int systemError = 0;  // the system's error number, for kWriteFailed
  std::string detail;   // libcurl's own description of a failure, when it gave one
  // The file was checked against the digest its publisher published, and matched.
  bool verified = false;
  // For a build that does not exist: the newest versions the publisher has, newest first.
  std::vector<std::string> recentVersions;
};

// Told how a running transfer gets on. Called on the transferring thread, often: keep it cheap.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  // `received` counts the bytes of the file held so far, `total` its size, 0 while unknown.
  // `received` goes back to 0 when the download has to start again from the first byte.
  virtual void onProgress(std::uint64_t received, std::uint64_t total) = 0;
  // The transfer is over, whatever its result; also called before a retry notice, to clear the
  // line for it.
  virtual void onFinished() = 0;
};

// Why a download is being tried again.
enum class RetryCause {
  kCut,             // the connection broke
  kStalled,         // nothing arrived for too long
  kNoConnection,    // the host could not be reached
  kServerBusy,      // the server answered with a status that asks to come back (httpStatus)
  kStartingAgain,   // the file changed on the server or it would not resume: from byte 0
  kNotAsPublished,  // the file that arrived is not the one published: fetched again from byte 0
};

struct RetryNotice {
  RetryCause cause = RetryCause::kCut;
  long httpStatus = 0;
  std::uint64_t received = 0;  // bytes of the file held when it happened
  std::uint64_t total = 0;     // the file's size, 0 while unknown
  std::chrono::milliseconds wait{0};
  int attempt = 0;  // which try comes next in a fruitless streak, of `attempts`; 0 outside one
  int attempts = 0;
};

// Told, on the transferring thread, each time a download meets a fault it will get over.
class RetryListener {
 public:
  virtual ~RetryListener() = default;
  virtual void onRetry(const RetryNotice& notice) = 0;
};

// What the publisher says about the file, asked of the hosting service's API beside the download
// and never in its way: whatever goes wrong there only means nothing is known.
struct PublisherQuery {
  std::string recordAddress;  // the release's record; empty: nothing is asked or checked
  std::string assetName;      // the file's name among the release's files
  std::string recentAddress;  // the latest releases, asked when the build does not exist
  std::string tagPrefix;      // what the publisher's tags have in front of a version
  std::string userAgent;      // the API refuses requests that do not say who asks
  std::chrono::milliseconds limit{10 * 1000};  // for each request as a whole
};

struct TransferSettings {
  // Certificates to trust instead of the system's; empty for the system's own.
  std::string caBundle;
  // A connection that receives nothing for this long, or cannot connect within it, has stalled.
  long stallSeconds = 60;
  ProgressListener* progress = nullptr;
  RetryListener* retries = nullptr;
  download::RetrySettings retry;
  // Connections to the asset host at once, when it serves ranges of a file this large.
  int maxConnections = 4;
  std::uint64_t parallelMinimum = 8 * 1024 * 1024;
  // A connection that joins takes half of the largest part still wanted, if that is this large,
  // and only when the connection that owns the part would need longer than `worthSplitting` for
  // it at the rate it has shown over at least `rateSample`. A fast link is left to one
  // connection: a split costs a new connection and the bytes already on their way to the old one.
  std::uint64_t smallestSplit = 1024 * 1024;
  std::chrono::milliseconds rateSample{300};
  std::chrono::milliseconds worthSplitting{1000};
  PublisherQuery publisher;
};

// Fetches `address`, following https redirections, and on success replaces `targetPath` with the
// body of the final answer. Takes over and releases `handle`, whose options every connection
// starts from. Faults that may pass are met with retries that resume where the file broke off,
// each starting again at `address`; a large file from a host that serves ranges comes over
// several connections. On every failure nothing is left beside the target and the target is
// untouched.
TransferResult runTransfer(TransferHandle handle, const std::string& address,
                           const std::string& targetPath, const TransferSettings& settings = {});

}  // namespace tollivane
