#include "updater/download/published_check.h"

#include <algorithm>

#include "updater/download/request_options.h"

namespace tollivane::download {
namespace {

// The longest answer the API may give; anything longer is not a release record.
constexpr std::size_t kLongestApiAnswer = 1024 * 1024;

}  // namespace

// One request to the API, its answer collected in memory.
class ApiAnswer final : public LoopRequest {
 public:
  ~ApiAnswer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  CURLcode prepare(CURL* pattern, const std::string& address, const TransferSettings& settings) {
    easy_ = curl_easy_duphandle(pattern);
    headers_ = makeApiHeaders();
    if (easy_ == nullptr || headers_ == nullptr) return CURLE_OUT_OF_MEMORY;
    ApiRequest request;
    request.address = &address;
    request.headers = headers_;
    request.sink.body = &collect;
    request.sink.bodyData = this;
    return setApiRequestOptions(easy_, request, settings);
  }
  CURL* easy() const { return easy_; }
  bool over() const { return over_; }
  // The body of an answer that came whole with a 200; a refusal (such as a spent rate limit), an
  // error or a cut answer says nothing.
  std::optional<std::string> good() {
    if (!over_ || code_ != CURLE_OK || status_ != 200 || tooLong_) return std::nullopt;
    return std::move(body_);
  }

  void finished(CURLcode code) override {
    over_ = true;
    code_ = code;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
  }

 private:
  static std::size_t collect(char* data, std::size_t itemSize, std::size_t itemCount, void* self) {
    auto* answer = static_cast<ApiAnswer*>(self);
    const std::size_t size = itemSize * itemCount;
    if (answer->body_.size() + size > kLongestApiAnswer) {
      answer->tooLong_ = true;
      return 0;
    }
    answer->body_.append(data, size);
    return itemCount;
  }

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  bool tooLong_ = false;
  bool over_ = false;
  CURLcode code_ = CURLE_OK;
  long status_ = 0;
};

PublishedCheck::PublishedCheck(CURL* pattern, MultiLoop& loop, const TransferSettings& settings)
    : pattern_(pattern), loop_(loop), settings_(settings) {}

PublishedCheck::~PublishedCheck() { cancel(); }

bool PublishedCheck::ask(const std::string& address) {
  cancel();
  // One record and one list at most: the API limits how often it may be asked.
  if (address.empty() || asked_ >= 2) return false;
  ++asked_;
  answer_ = std::make_unique<ApiAnswer>();
  if (answer_->prepare(pattern_, address, settings_) != CURLE_OK ||
      loop_.add(answer_->easy(), *answer_) != CURLE_OK) {
    answer_.reset();
    return false;
  }
  return true;
}

std::optional<std::string> PublishedCheck::takeAnswer() {
  if (!answer_ || !answer_->over()) return std::nullopt;
  std::optional<std::string> body = answer_->good();
  answer_.reset();
  return body;
}

void PublishedCheck::start() {
  if (started_) return;
  started_ = true;
  if (!ask(settings_.publisher.recordAddress)) return;
  // Hashing starts with the first byte, so that the check costs no second reading at the end.
  hasher_.emplace();
}

bool PublishedCheck::awaiting() {
  if (!answer_) return false;
  if (!answer_->over()) return true;
  if (const std::optional<std::string> record = takeAnswer()) {
    published_ =
        readPublishedAsset(*record, settings_.publisher.tag, settings_.publisher.assetName);
  }
  // Without a published digest there is nothing to hash for.
  if (!published_) hasher_.reset();
  return false;
}

void PublishedCheck::passing(std::uint64_t offset, const char* data, std::size_t size) {
  if (!hasher_ || offset != hashed_) return;
  const auto began = std::chrono::steady_clock::now();
  hasher_->update(data, size);
  hashingTime_ += std::chrono::steady_clock::now() - began;
  timedBytes_ += size;
  hashed_ += size;
}

void PublishedCheck::catchUp(platform::PartFile& file, std::uint64_t heldPrefix,
                             std::uint64_t most) {
  // A record that has come without a digest ends the hashing here, not after the last byte.
  awaiting();
  if (!hasher_ || hashed_ >= heldPrefix) return;
  heldPrefix = hashed_ + std::min(heldPrefix - hashed_, most);
  const auto began = std::chrono::steady_clock::now();
  if (platform::hashPartFile(file, hashed_, heldPrefix, *hasher_) != 0) {
    // What cannot be read back cannot be checked; the download itself goes on.
    hasher_.reset();
    published_.reset();
    return;
  }
  hashingTime_ += std::chrono::steady_clock::now() - began;
  timedBytes_ += heldPrefix - hashed_;
  hashed_ = heldPrefix;
}

void PublishedCheck::restart() {
  hashed_ = 0;
  if (published_ || answer_) hasher_.emplace();
}

double PublishedCheck::hashRate() const {
  const double seconds = std::chrono::duration<double>(hashingTime_).count();
  return hasher_ && seconds > 0 ? static_cast<double>(timedBytes_) / seconds : 0;
}

PublishedCheck::Verdict PublishedCheck::judge(platform::PartFile& file, std::uint64_t size) {
  if (!published_) return Verdict::kUnchecked;
  catchUp(file, size);
  if (!hasher_ || hashed_ != size) return Verdict::kUnchecked;
  const std::string actual = hasher_->finish();
  hasher_.reset();
  if (actual.empty()) return Verdict::kUnchecked;  // the system could not hash: nothing is known
  if (size == published_->size && actual == published_->sha256) return Verdict::kMatched;
  // A size that differs says more than two digests that may well be the same.
  mismatchDetail_ = size != published_->size ? "expected " + std::to_string(published_->size) +
                                                   " bytes, got " + std::to_string(size) + " bytes"
                                             : describeDigestMismatch(published_->sha256, actual);
  if (mismatchedOnce_) return Verdict::kMismatch;
  mismatchedOnce_ = true;
  return Verdict::kFetchAgain;
}

std::vector<std::string> PublishedCheck::recentVersions() {
  if (!ask(settings_.publisher.recentAddress)) return {};
  while (answer_ && !answer_->over()) loop_.step(std::chrono::milliseconds(1000));
  const std::optional<std::string> list = takeAnswer();
  return list ? readRecentVersions(*list, settings_.publisher.tagPrefix)
              : std::vector<std::string>{};
}

void PublishedCheck::cancel() {
  if (!answer_) return;
  loop_.remove(answer_->easy());
  answer_.reset();
}

}  // namespace tollivane::download
