#include "updater/transfer.h"

#include <cerrno>
#include <cstdio>

#include "updater/download/response_head.h"
#include "updater/platform.h"

namespace tollivane {
namespace {

// A redirection chain longer than this is a loop, not a download.
constexpr long kMaxRedirections = 20;

// The body is handed to the system for writing in steps of this size as it arrives, so that
// the final wait for the disk is short.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

// What the progress callback needs: the listener, and the handle to tell a redirection's own
// short body from the file.
struct ProgressRelay {
  CURL* handle;
  ProgressListener* listener;
};

// Reads the head of each answer and stops the transfer, before any byte is written, when the final
// answer cannot be the whole file: only a 200 is, and only when its end can be told from a cut.
struct HeadCheck {
  download::ResponseHead head;
  bool refused = false;
};

std::size_t headerCallback(char* data, std::size_t itemSize, std::size_t itemCount, void* check) {
  auto* state = static_cast<HeadCheck*>(check);
  const std::size_t size = itemSize * itemCount;
  state->head.addLine(std::string_view(data, size));
  const download::ResponseHead& head = state->head;
  if (!head.complete || head.status < 200 || head.isRedirection() || head.status >= 400) {
    return size;
  }
  if (head.status != 200 || !head.isFramed()) {
    state->refused = true;
    return 0;
  }
  return size;
}

int progressCallback(void* data, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
  const auto* relay = static_cast<ProgressRelay*>(data);
  long status = 0;
  curl_easy_getinfo(relay->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status < 400) return 0;
  relay->listener->onProgress(static_cast<std::uint64_t>(received),
                              static_cast<std::uint64_t>(total));
  return 0;
}

// Sets everything a download needs. Returns the first option libcurl refused, or CURLE_OK.
CURLcode configure(CURL* handle, const std::string& address, TargetStream& target, HeadCheck& check,
                   ProgressRelay& relay, char* errorBuffer, const TransferSettings& settings) {
  const auto set = [handle](CURLoption option, auto value) {
    return curl_easy_setopt(handle, option, value);
  };
  CURLcode code = CURLE_OK;
  const auto apply = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  apply(set(CURLOPT_FOLLOWLOCATION, 1L));
  apply(set(CURLOPT_URL, address.c_str()));
  apply(set(CURLOPT_WRITEFUNCTION, &writeChunk));
  apply(set(CURLOPT_WRITEDATA, static_cast<void*>(&target)));
  apply(set(CURLOPT_HEADERFUNCTION, &headerCallback));
  apply(set(CURLOPT_HEADERDATA, static_cast<void*>(&check)));
  apply(set(CURLOPT_ERRORBUFFER, errorBuffer));
  // Only https, for the address and for every redirection; certificates are always verified.
  apply(set(CURLOPT_PROTOCOLS_STR, "https"));
  apply(set(CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  apply(set(CURLOPT_MAXREDIRS, kMaxRedirections));
  // An error page is not a build: an answer of 400 or above fails without writing its body.
  apply(set(CURLOPT_FAILONERROR, 1L));
  // One large file over one connection gains nothing from HTTP/2's streams, and HTTP/1.1 spares
  // a copy of every byte.
  apply(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  apply(set(CURLOPT_CONNECTTIMEOUT, settings.stallSeconds));
  apply(set(CURLOPT_LOW_SPEED_LIMIT, 1L));
  apply(set(CURLOPT_LOW_SPEED_TIME, settings.stallSeconds));
  if (!settings.caBundle.empty()) apply(set(CURLOPT_CAINFO, settings.caBundle.c_str()));
  if (settings.progress != nullptr) {
    apply(set(CURLOPT_XFERINFOFUNCTION, &progressCallback));
    apply(set(CURLOPT_XFERINFODATA, static_cast<void*>(&relay)));
    apply(set(CURLOPT_NOPROGRESS, 0L));
  }
  return code;
}

// Turns libcurl's verdict into ours.
TransferResult classify(CURLcode code, long httpStatus, const TargetStream& target,
                        const HeadCheck& check, const char* errorBuffer) {
  TransferResult result;
  result.curlCode = code;
  result.httpStatus = httpStatus;
  result.detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OK:
      result.detail.clear();
      result.status =
          httpStatus == 200 ? TransferStatus::kDownloaded : TransferStatus::kUnexpectedAnswer;
      break;
    case CURLE_HTTP_RETURNED_ERROR:
      result.status = TransferStatus::kHttpError;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      result.status = TransferStatus::kConnectionFailed;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      result.status = TransferStatus::kSecureChannelFailed;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The address itself is always https, so this is a redirection elsewhere.
      result.status = TransferStatus::kInsecureRedirect;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      result.status = TransferStatus::kCut;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      result.status = TransferStatus::kStalled;
      break;
    case CURLE_WRITE_ERROR:
      if (check.refused) {
        result.status = TransferStatus::kUnexpectedAnswer;
        result.httpStatus = check.head.status;
        break;
      }
      result.status = TransferStatus::kWriteFailed;
      result.systemError = target.error;
      break;
    default:
      result.status = TransferStatus::kFailed;
      break;
  }
  return result;
}

TransferResult localFailure(TransferStatus status, int systemError) {
  TransferResult result;
  result.status = status;
  result.systemError = systemError;
  return result;
}

}  // namespace

TransferHandle createTransfer() { return TransferHandle(curl_easy_init()); }

std::size_t writeChunk(char* data, std::size_t itemSize, std::size_t itemCount, void* target) {
  auto* stream = static_cast<TargetStream*>(target);
  const std::size_t size = itemSize * itemCount;
  if (stream->error == 0) stream->error = stream->file->writeAt(data, size, stream->written);
  if (stream->error != 0) return 0;
  const std::uint64_t before = stream->written;
  stream->written += size;
  if (stream->written / kWriteBackStep != before / kWriteBackStep) {
    const std::uint64_t stepStart = (stream->written / kWriteBackStep - 1) * kWriteBackStep;
    stream->file->startWriteBack(stepStart, kWriteBackStep);
  }
  return itemCount;
}

TransferResult runTransfer(TransferHandle handle, const std::string& address,
                           const std::string& targetPath, const TransferSettings& settings) {
  // A missing folder is the player's setup, not a download problem: nothing is sent or created.
  if (!platform::folderExists(folderOf(targetPath))) {
    return localFailure(TransferStatus::kFolderMissing, ENOENT);
  }
  // A link is followed: the file behind it is updated and the link stays.
  std::string target;
  switch (platform::inspectTarget(targetPath, target)) {
    case platform::TargetKind::kFolder:
      return localFailure(TransferStatus::kTargetIsFolder, EISDIR);
    case platform::TargetKind::kDanglingLink:
      return localFailure(TransferStatus::kDanglingLink, ENOENT);
    case platform::TargetKind::kAbsent:
    case platform::TargetKind::kFile:
      break;
  }
  platform::removeStalePartFiles(target);
  platform::PartFile file;
  if (const int error = file.create(target)) {
    return localFailure(TransferStatus::kWriteFailed, error);
  }

  TargetStream stream{&file, 0, 0};
  HeadCheck check;
  ProgressRelay relay{handle.get(), settings.progress};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURLcode code = configure(handle.get(), address, stream, check, relay, errorBuffer, settings);
  if (code == CURLE_OK) code = curl_easy_perform(handle.get());
  long httpStatus = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
  handle.reset();
  if (settings.progress != nullptr) settings.progress->onFinished();

  TransferResult result = classify(code, httpStatus, stream, check, errorBuffer);
  if (result.status != TransferStatus::kDownloaded) return result;
  // Only a file that is wholly on the disk may take the target's place.
  if (const int error = file.commit(target)) {
    return localFailure(TransferStatus::kWriteFailed, error);
  }
  return result;
}

}  // namespace tollivane
