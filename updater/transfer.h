// Fetching one download address over HTTPS into the target file. The target is replaced only by
// a complete, good download: the body streams into a new file beside the target, which is put in
// its place in one step once everything has arrived and is on the disk.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "updater/paths.h"
#include "updater/platform.h"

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
  kFailed,               // any other failure of libcurl
};

struct TransferResult {
  TransferStatus status = TransferStatus::kFailed;
  long httpStatus = 0;  // of the final answer, when one arrived
  CURLcode curlCode = CURLE_OK;
  int systemError = 0;  // the system's error number, for kWriteFailed
  std::string detail;   // libcurl's own description of a failure, when it gave one
};

// Told how a running transfer gets on. Called on the transferring thread, often: keep it cheap.
class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  // `total` is 0 while the size of the body is unknown.
  virtual void onProgress(std::uint64_t received, std::uint64_t total) = 0;
  // The transfer is over, whatever its result.
  virtual void onFinished() = 0;
};

struct TransferSettings {
  // Certificates to trust instead of the system's; empty for the system's own.
  std::string caBundle;
  // A transfer that receives nothing for this long, or cannot connect within it, fails.
  long stallSeconds = 60;
  ProgressListener* progress = nullptr;
};

// Fetches `address`, following https redirections, and on success replaces `targetPath` with the
// body of the final answer. Takes over and releases `handle`. On every failure the file beside
// the target is removed and the target is left untouched.
TransferResult runTransfer(TransferHandle handle, const std::string& address,
                           const std::string& targetPath, const TransferSettings& settings = {});

// Where libcurl's write callback puts the body.
struct TargetStream {
  platform::PartFile* file;
  int error;              // the system's error number of the first failed write, or 0
  std::uint64_t written;  // bytes written to the file so far, all in front
};

// libcurl's write callback: writes itemCount items of itemSize bytes to target->file after what
// it holds and returns itemCount, or 0 when the file could not take them. A short count makes
// libcurl end the transfer with a write error; the cause is kept in target->error.
std::size_t writeChunk(char* data, std::size_t itemSize, std::size_t itemCount, void* target);

}  // namespace tollivane
