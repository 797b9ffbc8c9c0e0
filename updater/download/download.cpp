#include "updater/download/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "updater/download/range_plan.h"
#include "updater/download/response_head.h"
#include "updater/download/retry_policy.h"
#include "updater/release_record.h"

namespace tollivane::download {
namespace {

using Clock = std::chrono::steady_clock;

// A redirection chain longer than this is a loop, not a download.
constexpr long kMaxRedirections = 20;

// The body is handed to the system for writing in steps of this size as it arrives, so that
// the final wait for the disk is short.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

// The longest answer the API may give; anything longer is not a release record.
constexpr std::size_t kLongestApiAnswer = 1024 * 1024;

class Download;

// Sets options on one easy handle and keeps the first that libcurl refused.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  // Redirections are followed, a bounded number of times and only to https, as the address
  // itself must be; certificates are always verified, against `caBundle` when one is given.
  void followSafely(const std::string& caBundle) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirections);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (!caBundle.empty()) set(CURLOPT_CAINFO, caBundle.c_str());
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// A request to the hosting service's API, its answer collected in memory.
struct ApiRequest {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  bool tooLong = false;

  ~ApiRequest() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

std::size_t collectApiAnswer(char* data, std::size_t itemSize, std::size_t itemCount,
                             void* request) {
  auto* self = static_cast<ApiRequest*>(request);
  const std::size_t size = itemSize * itemCount;
  if (self->body.size() + size > kLongestApiAnswer) {
    self->tooLong = true;
    return 0;
  }
  self->body.append(data, size);
  return itemCount;
}

// One request of the download and what became of it.
struct Connection {
  // Why the download ended this connection before libcurl did.
  enum class Stop {
    kNone,
    kReachedOthers,  // it arrived at bytes another connection already holds
    kRefused,        // its answer is not the file (refusedStatus)
    kStartAgain,     // its answer does not fit what is held: the file changed, or no resuming
    kWriteFailed,    // the part file could not take its bytes (writeError)
  };

  Download* download = nullptr;
  int id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool ranged = false;     // it asked for the bytes from `from` on
  std::uint64_t from = 0;  // where its bytes go in the file
  bool viaRelease = true;  // it started at the release address, not the asset host's
  bool accepted = false;   // the head of its final answer was found good; bytes may follow
  ResponseHead head;
  Stop stop = Stop::kNone;
  long refusedStatus = 0;
  int writeError = 0;
  std::uint64_t newBytes = 0;  // bytes it added that the download never had before
  std::uint64_t received = 0;  // bytes of its part it wrote
  Clock::time_point began;
  Clock::time_point firstByte;  // when its first byte of the file arrived
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Connection() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

bool isTransientStatus(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// Turns libcurl's verdict on one connection into ours.
TransferResult classify(CURLcode code, long httpStatus, const Connection& connection) {
  TransferResult result;
  result.curlCode = code;
  result.httpStatus = httpStatus;
  result.detail =
      connection.errorBuffer[0] != '\0' ? connection.errorBuffer : curl_easy_strerror(code);
  if (connection.stop == Connection::Stop::kRefused) {
    result.status = TransferStatus::kUnexpectedAnswer;
    result.httpStatus = connection.refusedStatus;
    result.detail.clear();
    return result;
  }
  if (connection.stop == Connection::Stop::kWriteFailed) {
    result.status = TransferStatus::kWriteFailed;
    result.systemError = connection.writeError;
    return result;
  }
  switch (code) {
    case CURLE_OK:
      // A final answer that is not 2xx, such as a redirection that names no place to go.
      result.detail.clear();
      result.status = TransferStatus::kUnexpectedAnswer;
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
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      result.status = TransferStatus::kCut;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      result.status = TransferStatus::kStalled;
      break;
    case CURLE_WRITE_ERROR:
      result.status = TransferStatus::kWriteFailed;
      break;
    default:
      result.status = TransferStatus::kFailed;
      break;
  }
  return result;
}

// Whether a failure may pass if the download is tried again.
bool isTransient(const TransferResult& result) {
  switch (result.status) {
    case TransferStatus::kCut:
    case TransferStatus::kStalled:
    case TransferStatus::kConnectionFailed:
      return true;
    case TransferStatus::kHttpError:
      return isTransientStatus(result.httpStatus);
    default:
      return false;
  }
}

RetryCause causeOf(const TransferResult& result) {
  switch (result.status) {
    case TransferStatus::kStalled:
      return RetryCause::kStalled;
    case TransferStatus::kConnectionFailed:
      return RetryCause::kNoConnection;
    case TransferStatus::kHttpError:
      return RetryCause::kServerBusy;
    default:
      return RetryCause::kCut;
  }
}

std::size_t headerCallback(char* data, std::size_t itemSize, std::size_t itemCount, void* user);

class Download {
 public:
  Download(CURL* pattern, const std::string& address, platform::PartFile& file,
           const TransferSettings& settings)
      : pattern_(pattern),
        address_(address),
        file_(file),
        settings_(settings),
        budget_(settings.retry),
        multi_(curl_multi_init()) {
    if (multi_ == nullptr) return;
    // Each connection must be a TCP connection of its own: HTTP/1.1 only, never folded into
    // streams of one.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(std::max(settings.maxConnections, 1)));
  }

  ~Download() {
    stopAll();
    cancelApi();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  TransferResult run();

  std::size_t onHeader(Connection& connection, std::string_view line);
  std::size_t onBody(Connection& connection, const char* data, std::size_t size);

 private:
  // Starts a request for the whole file, with nothing held.
  bool startWhole();
  // Starts a request for `part` of a file whose first answer is known, as connection nextId_.
  bool startPart(const Assignment& part);
  bool start(std::unique_ptr<Connection> connection, const std::string& address);
  void finish(Connection& connection, CURLcode code);
  // Starts whatever connections are due now.
  void fill();
  void stopAll();
  void reportProgress();
  void notify(RetryCause cause, long httpStatus, const RetryDecision& decision);
  // The first byte of the file has to be fetched again: drops every connection and all bytes.
  void startAgain();
  // Asks the API for `address`, beside the download. Returns false when it cannot be asked.
  bool startApi(const std::string& address);
  // The API's answer, when it gave one that can be read: its body.
  std::optional<std::string> finishApi(CURLcode code);
  void cancelApi();
  // Asks for the latest releases, for a build that does not exist, and waits for them.
  std::vector<std::string> recentVersions();
  // Hashes what has arrived in order since the last call.
  void catchUpHash();
  // The whole file is held: checks it against what the publisher published, if that is known.
  // Returns true when the download is over (checked, not checkable, or failed); false when it
  // starts again.
  bool verify();

  CURL* pattern_;
  const std::string& address_;
  platform::PartFile& file_;
  const TransferSettings& settings_;
  RetryBudget budget_;
  CURLM* multi_;

  std::vector<std::unique_ptr<Connection>> connections_;
  int nextId_ = 0;
  RangePlan plan_;
  bool known_ = false;      // the first answer has told the size and validator
  bool resumable_ = false;  // a broken-off download can be resumed
  bool parallel_ = false;   // several connections may fetch parts at once
  bool parallelRuledOut_ = false;
  std::string validator_;
  std::string assetAddress_;     // where the release address led, while it serves
  std::uint64_t highWater_ = 0;  // the most bytes the download ever held
  bool mustStartAgain_ = false;
  Clock::time_point notBefore_{};
  std::optional<TransferResult> failure_;
  std::uint64_t lastReported_ = RangePlan::kUnknownSize;

  // The check against the publisher's digest.
  std::unique_ptr<ApiRequest> api_;
  int apiRequests_ = 0;
  bool recordPending_ = false;  // the release's record has been asked for and not yet come
  std::optional<PublishedAsset> published_;
  std::optional<platform::Sha256> hasher_;  // while the digest may still be needed
  std::uint64_t hashed_ = 0;                // the bytes before this went into the hasher
  bool mismatchedOnce_ = false;
  bool verified_ = false;
};

std::size_t headerCallback(char* data, std::size_t itemSize, std::size_t itemCount, void* user) {
  auto* connection = static_cast<Connection*>(user);
  return connection->download->onHeader(*connection, std::string_view(data, itemSize * itemCount));
}

TransferResult Download::run() {
  if (multi_ == nullptr) return classify(CURLE_OUT_OF_MEMORY, 0, Connection{});
  if (!settings_.publisher.recordAddress.empty()) {
    hasher_.emplace();
    recordPending_ = startApi(settings_.publisher.recordAddress);
    if (!recordPending_) hasher_.reset();
  }
  while (!failure_) {
    fill();
    if (failure_) break;
    if (known_ && plan_.complete()) {
      stopAll();
      // The digest may still be on its way: the check waits for it, within its own limit.
      if (!recordPending_ && verify()) break;
      if (!recordPending_) continue;
    } else if (connections_.empty() && notBefore_ <= Clock::now() && !mustStartAgain_ && known_) {
      // Nothing runs and nothing can start: should not happen, but must not spin.
      failure_ = classify(CURLE_PARTIAL_FILE, 0, Connection{});
      break;
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    bool ended = false;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      ended = true;
      if (api_ && message->easy_handle == api_->easy) {
        const std::optional<std::string> record = finishApi(message->data.result);
        recordPending_ = false;
        if (record) published_ = readPublishedAsset(*record, settings_.publisher.assetName);
        // Without a published digest there is nothing to hash for.
        if (!published_) hasher_.reset();
        continue;
      }
      Connection* connection = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &connection);
      finish(*connection, message->data.result);
    }
    catchUpHash();
    reportProgress();
    if (failure_) break;
    if (ended) continue;  // whatever follows may start at once
    auto wait = std::chrono::milliseconds(1000);
    const auto now = Clock::now();
    if (notBefore_ > now) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(notBefore_ - now));
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  stopAll();
  if (failure_) {
    if (failure_->status == TransferStatus::kHttpError && failure_->httpStatus == 404) {
      failure_->recentVersions = recentVersions();
    }
    cancelApi();
    return *failure_;
  }
  cancelApi();
  TransferResult done;
  done.status = TransferStatus::kDownloaded;
  done.httpStatus = 200;
  done.verified = verified_;
  return done;
}

bool Download::startApi(const std::string& address) {
  cancelApi();
  const PublisherQuery& query = settings_.publisher;
  if (address.empty() || apiRequests_ >= 2) return false;
  ++apiRequests_;
  api_ = std::make_unique<ApiRequest>();
  api_->easy = curl_easy_duphandle(pattern_);
  if (api_->easy == nullptr) return false;
  api_->headers = curl_slist_append(nullptr, "Accept: application/vnd.github+json");
  api_->headers = curl_slist_append(api_->headers, "X-GitHub-Api-Version: 2022-11-28");
  CURL* easy = api_->easy;
  Options options(easy);
  options.set(CURLOPT_URL, address.c_str());
  options.set(CURLOPT_HTTPHEADER, api_->headers);
  options.set(CURLOPT_USERAGENT, query.userAgent.c_str());
  options.set(CURLOPT_WRITEFUNCTION, &collectApiAnswer);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(api_.get()));
  options.followSafely(settings_.caBundle);
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(query.limit.count()));
  if (options.code() != CURLE_OK || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    api_.reset();
    return false;
  }
  return true;
}

std::optional<std::string> Download::finishApi(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(api_->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi_, api_->easy);
  std::optional<std::string> body;
  // A refusal (such as a spent rate limit), an error or a cut answer says nothing.
  if (code == CURLE_OK && status == 200 && !api_->tooLong) body = std::move(api_->body);
  api_.reset();
  return body;
}

void Download::cancelApi() {
  if (!api_) return;
  curl_multi_remove_handle(multi_, api_->easy);
  api_.reset();
  recordPending_ = false;
}

std::vector<std::string> Download::recentVersions() {
  if (!startApi(settings_.publisher.recentAddress)) return {};
  while (api_) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE || !api_ || message->easy_handle != api_->easy) continue;
      const std::optional<std::string> list = finishApi(message->data.result);
      return list ? readRecentVersions(*list, settings_.publisher.tagPrefix)
                  : std::vector<std::string>{};
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  return {};
}

void Download::catchUpHash() {
  if (!hasher_ || !known_) return;
  const std::uint64_t prefix = plan_.heldPrefix();
  if (hashed_ >= prefix) return;
  if (platform::hashPartFile(file_, hashed_, prefix, *hasher_) != 0) {
    // What cannot be read back cannot be checked; the download itself goes on.
    hasher_.reset();
    published_.reset();
    return;
  }
  hashed_ = prefix;
}

bool Download::verify() {
  if (!published_) return true;
  catchUpHash();
  if (!hasher_ || hashed_ != plan_.size()) return true;
  const std::string actual = hasher_->finish();
  hasher_.reset();
  if (actual.empty()) return true;  // the system could not hash: nothing is known
  if (plan_.size() == published_->size && actual == published_->sha256) {
    verified_ = true;
    return true;
  }
  if (!mismatchedOnce_) {
    // Once more from byte 0: the bytes may have been spoiled on the way.
    mismatchedOnce_ = true;
    const auto now = Clock::now();
    const RetryDecision decision =
        budget_.afterFailure(FailedAttempt{now, 0, false, false, {}}, now);
    if (decision.retry) {
      notBefore_ = now + decision.wait;
      mustStartAgain_ = true;
      notify(RetryCause::kNotAsPublished, 0, decision);
      return false;
    }
  }
  TransferResult mismatch;
  mismatch.status = TransferStatus::kDigestMismatch;
  mismatch.detail = describeDigestMismatch(published_->sha256, actual);
  failure_ = mismatch;
  return true;
}

std::size_t Download::onHeader(Connection& connection, std::string_view line) {
  ResponseHead& head = connection.head;
  head.addLine(line);
  if (!head.complete || head.status < 200 || head.isRedirection() || head.status >= 400) {
    return line.size();
  }
  if (!connection.ranged) {
    // Only a 200 is the whole file, and only when its end can be told from a cut.
    if (head.status != 200 || !head.isFramed()) {
      connection.stop = Connection::Stop::kRefused;
      connection.refusedStatus = head.status;
      return 0;
    }
    plan_.reset(head.contentLength.value_or(RangePlan::kUnknownSize));
    plan_.assign(connection.id, false, 0);
    validator_ = head.validator();
    resumable_ = head.contentLength.has_value() && !validator_.empty();
    parallel_ = resumable_ && !parallelRuledOut_ && head.acceptsByteRanges &&
                *head.contentLength >= settings_.parallelMinimum && settings_.maxConnections > 1;
    known_ = true;
  } else if (head.status == 206) {
    // Only the bytes asked for, of the same file, may be written at their place.
    const std::optional<ContentRange>& range = head.contentRange;
    if (!range || range->first != connection.from || range->total != plan_.size()) {
      connection.stop = Connection::Stop::kStartAgain;
      return 0;
    }
  } else if (head.status == 200) {
    // The file changed, or the host ignores ranges: what is held cannot be trusted to match.
    connection.stop = Connection::Stop::kStartAgain;
    return 0;
  } else {
    connection.stop = Connection::Stop::kRefused;
    connection.refusedStatus = head.status;
    return 0;
  }
  if (connection.viaRelease) {
    char* url = nullptr;
    if (curl_easy_getinfo(connection.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
        url != nullptr) {
      assetAddress_ = url;
    }
  }
  connection.accepted = true;
  return line.size();
}

std::size_t Download::onBody(Connection& connection, const char* data, std::size_t size) {
  // A body that is not the file's, such as a redirection's own page, is not kept.
  if (!connection.accepted) return size;
  const std::optional<Assignment> wanted = plan_.wantedBy(connection.id);
  if (!wanted) return size;
  const std::uint64_t keep = std::min<std::uint64_t>(size, wanted->to - wanted->from);
  if (keep > 0) {
    const int error = file_.writeAt(data, keep, wanted->from);
    if (error != 0) {
      connection.stop = Connection::Stop::kWriteFailed;
      connection.writeError = error;
      return 0;
    }
    plan_.accept(connection.id, keep);
    if (connection.received == 0) connection.firstByte = Clock::now();
    connection.received += keep;
    // Bytes that arrive in order are hashed as they pass; others are read back later.
    if (hasher_ && wanted->from == hashed_) {
      hasher_->update(data, keep);
      hashed_ += keep;
    }
    const std::uint64_t end = wanted->from + keep;
    if (end / kWriteBackStep != wanted->from / kWriteBackStep) {
      file_.startWriteBack((end / kWriteBackStep - 1) * kWriteBackStep, kWriteBackStep);
    }
    // Bytes fetched again after a start from the beginning are no progress.
    const std::uint64_t held = plan_.held();
    if (held > highWater_) {
      connection.newBytes += held - highWater_;
      highWater_ = held;
    }
  }
  if (keep < size) {
    connection.stop = Connection::Stop::kReachedOthers;
    return 0;
  }
  return size;
}

bool Download::startWhole() {
  auto connection = std::make_unique<Connection>();
  return start(std::move(connection), address_);
}

bool Download::startPart(const Assignment& part) {
  auto connection = std::make_unique<Connection>();
  connection->ranged = true;
  connection->from = part.from;
  // A new connection may go straight to where the release address led; a retry starts over
  // from the release address, since the asset host's address is signed and expires.
  const bool viaAsset = part.split && !assetAddress_.empty();
  connection->viaRelease = !viaAsset;
  std::string range = std::to_string(part.from) + "-";
  if (part.to != plan_.size()) range += std::to_string(part.to - 1);
  connection->headers = curl_slist_append(nullptr, ("If-Range: " + validator_).c_str());
  Connection* raw = connection.get();
  if (!start(std::move(connection), viaAsset ? assetAddress_ : address_)) return false;
  curl_easy_setopt(raw->easy, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(raw->easy, CURLOPT_HTTPHEADER, raw->headers);
  return true;
}

bool Download::start(std::unique_ptr<Connection> connection, const std::string& address) {
  connection->download = this;
  connection->id = nextId_++;
  connection->began = Clock::now();
  connection->easy = curl_easy_duphandle(pattern_);
  if (connection->easy == nullptr) {
    failure_ = classify(CURLE_OUT_OF_MEMORY, 0, *connection);
    return false;
  }
  CURL* easy = connection->easy;
  Options options(easy);
  void* self = connection.get();
  options.set(CURLOPT_PRIVATE, self);
  options.set(CURLOPT_URL, address.c_str());
  options.set(CURLOPT_WRITEFUNCTION, &writeChunk);
  options.set(CURLOPT_WRITEDATA, self);
  options.set(CURLOPT_HEADERFUNCTION, &headerCallback);
  options.set(CURLOPT_HEADERDATA, self);
  options.set(CURLOPT_ERRORBUFFER, connection->errorBuffer);
  options.followSafely(settings_.caBundle);
  // An error page is not a build: an answer of 400 or above fails without writing its body.
  options.set(CURLOPT_FAILONERROR, 1L);
  // Parallel parts need connections of their own, and one large file gains nothing from HTTP/2's
  // streams; HTTP/1.1 also spares a copy of every byte.
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_CONNECTTIMEOUT, settings_.stallSeconds);
  options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.set(CURLOPT_LOW_SPEED_TIME, settings_.stallSeconds);
  CURLcode code = options.code();
  if (code == CURLE_OK && curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    code = CURLE_OUT_OF_MEMORY;
  }
  if (code != CURLE_OK) {
    failure_ = classify(code, 0, *connection);
    return false;
  }
  connections_.push_back(std::move(connection));
  return true;
}

void Download::fill() {
  if (failure_) return;
  if (mustStartAgain_) startAgain();
  if (Clock::now() < notBefore_) return;
  if (!known_) {
    if (connections_.empty()) startWhole();
    return;
  }
  const std::size_t limit =
      parallel_ && !parallelRuledOut_ ? static_cast<std::size_t>(settings_.maxConnections) : 1;
  const auto now = Clock::now();
  const auto worthSplitting = [this, now](int owner, std::uint64_t wanted) {
    const auto found = std::find_if(connections_.begin(), connections_.end(),
                                    [owner](const auto& c) { return c->id == owner; });
    if (found == connections_.end()) return false;
    const Connection& connection = **found;
    if (connection.received == 0 || now - connection.firstByte < settings_.rateSample) return false;
    const double seconds = std::chrono::duration<double>(now - connection.firstByte).count();
    const double bytesPerSecond = static_cast<double>(connection.received) / seconds;
    const double secondsLeft = static_cast<double>(wanted) / bytesPerSecond;
    return secondsLeft > std::chrono::duration<double>(settings_.worthSplitting).count();
  };
  while (connections_.size() < limit && !failure_) {
    const std::optional<Assignment> part =
        plan_.assign(nextId_, parallel_, settings_.smallestSplit, worthSplitting);
    if (!part || !startPart(*part)) break;
  }
}

void Download::finish(Connection& connection, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(connection.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi_, connection.easy);
  TransferResult result = classify(code, status, connection);
  const bool reachedEnd = connection.stop == Connection::Stop::kReachedOthers ||
                          (code == CURLE_OK && connection.accepted);
  if (reachedEnd && code == CURLE_OK && plan_.size() == RangePlan::kUnknownSize) {
    plan_.endAt(connection.id);
  }
  const std::optional<Assignment> left = plan_.wantedBy(connection.id);
  const bool finishedItsPart = reachedEnd && (!left || left->from == left->to);
  const FailedAttempt attempt{
      connection.began, connection.newBytes, finishedItsPart,
      result.status == TransferStatus::kStalled,
      parseRetryAfter(connection.head.retryAfter, static_cast<long long>(std::time(nullptr)))};
  const bool viaRelease = connection.viaRelease;
  const Connection::Stop stop = connection.stop;
  plan_.release(connection.id);
  connections_.erase(
      std::find_if(connections_.begin(), connections_.end(),
                   [&connection](const auto& owned) { return owned.get() == &connection; }));

  if (finishedItsPart) {
    budget_.onFruitful();
    return;
  }
  if (reachedEnd) {
    // The answer ended before all it was asked for: as good as cut.
    result.status = TransferStatus::kCut;
    result.detail = "the answer ended before the bytes asked for";
  }
  if (stop == Connection::Stop::kStartAgain ||
      (result.status == TransferStatus::kHttpError && status == 416)) {
    parallelRuledOut_ = true;
    mustStartAgain_ = true;
    RetryDecision decision;
    notify(RetryCause::kStartingAgain, 0, decision);
    return;
  }
  if (!viaRelease && result.status == TransferStatus::kHttpError &&
      (status == 403 || status == 410)) {
    // The asset host's signed address has expired: a fresh one comes through the release address.
    assetAddress_.clear();
    return;
  }
  if (!isTransient(result)) {
    failure_ = result;
    return;
  }
  const RetryDecision decision = budget_.afterFailure(attempt, Clock::now());
  if (!decision.retry) {
    failure_ = result;
    return;
  }
  notBefore_ = std::max(notBefore_, Clock::now() + decision.wait);
  // Without a length and a validator what is held cannot be resumed; it all comes again.
  if (!known_ || !resumable_) mustStartAgain_ = known_;
  notify(causeOf(result), result.httpStatus, decision);
}

void Download::startAgain() {
  mustStartAgain_ = false;
  stopAll();
  known_ = false;
  plan_.reset(RangePlan::kUnknownSize);
  hashed_ = 0;
  if (published_ || recordPending_) hasher_.emplace();
  if (const int error = file_.truncate()) {
    Connection failed;
    failed.stop = Connection::Stop::kWriteFailed;
    failed.writeError = error;
    failure_ = classify(CURLE_WRITE_ERROR, 0, failed);
  }
  reportProgress();
}

void Download::stopAll() {
  for (const auto& connection : connections_) curl_multi_remove_handle(multi_, connection->easy);
  connections_.clear();
}

void Download::reportProgress() {
  if (settings_.progress == nullptr) return;
  const std::uint64_t held = known_ ? plan_.held() : 0;
  if (held == lastReported_) return;
  lastReported_ = held;
  const std::uint64_t size = known_ && plan_.size() != RangePlan::kUnknownSize ? plan_.size() : 0;
  settings_.progress->onProgress(held, size);
}

void Download::notify(RetryCause cause, long httpStatus, const RetryDecision& decision) {
  if (settings_.retries == nullptr) return;
  if (settings_.progress != nullptr) {
    settings_.progress->onFinished();
    lastReported_ = RangePlan::kUnknownSize;  // draw the line again afterwards
  }
  RetryNotice notice;
  notice.cause = cause;
  notice.httpStatus = httpStatus;
  notice.received = known_ ? plan_.held() : 0;
  notice.total = known_ && plan_.size() != RangePlan::kUnknownSize ? plan_.size() : 0;
  notice.wait = decision.wait;
  notice.attempt = decision.attempt;
  notice.attempts = decision.attempts;
  settings_.retries->onRetry(notice);
}

}  // namespace

std::size_t writeChunk(char* data, std::size_t itemSize, std::size_t itemCount, void* connection) {
  auto* self = static_cast<Connection*>(connection);
  const std::size_t size = itemSize * itemCount;
  return self->download->onBody(*self, data, size) == size ? itemCount : 0;
}

TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings) {
  Download download(pattern, address, file, settings);
  return download.run();
}

}  // namespace tollivane::download
