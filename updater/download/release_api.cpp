#include "updater/download/release_api.h"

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

  // Makes the request for `address` and starts it in `loop`. Returns false when it could not.
  bool start(CURL* pattern, const std::string& address, MultiLoop& loop,
             const TransferSettings& settings) {
    easy_ = curl_easy_duphandle(pattern);
    headers_ = makeApiHeaders();
    if (easy_ == nullptr || headers_ == nullptr) return false;
    ApiRequest request;
    request.address = &address;
    request.headers = headers_;
    request.sink.body = &collect;
    request.sink.bodyData = this;
    return setApiRequestOptions(easy_, request, settings) == CURLE_OK &&
           loop.add(easy_, *this) == CURLE_OK;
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

ReleaseRecordRequest::ReleaseRecordRequest(CURL* pattern, MultiLoop& loop,
                                           const TransferSettings& settings)
    : pattern_(pattern), loop_(loop), settings_(settings) {}

ReleaseRecordRequest::~ReleaseRecordRequest() { cancel(); }

bool ReleaseRecordRequest::ask() {
  const std::string& address = settings_.publisher.recordAddress;
  if (asked_ || address.empty()) return false;
  asked_ = true;
  answer_ = std::make_unique<ApiAnswer>();
  if (answer_->start(pattern_, address, loop_, settings_)) return true;
  cancel();
  return false;
}

bool ReleaseRecordRequest::collect() {
  if (!answer_ || !answer_->over()) return false;
  if (const std::optional<std::string> record = answer_->good()) {
    const PublisherQuery& publisher = settings_.publisher;
    published_ = readPublishedAsset(*record, publisher.tag, publisher.assetName);
  }
  answer_.reset();
  return true;
}

void ReleaseRecordRequest::cancel() {
  if (!answer_) return;
  loop_.remove(answer_->easy());
  answer_.reset();
}

std::vector<std::string> askRecentVersions(CURL* pattern, const TransferSettings& settings) {
  const std::string& address = settings.publisher.recentAddress;
  MultiLoop loop;
  if (address.empty() || !loop.ready()) return {};
  ApiAnswer answer;
  if (!answer.start(pattern, address, loop, settings)) {
    loop.remove(answer.easy());
    return {};
  }
  while (!answer.over()) loop.step(std::chrono::milliseconds(1000));
  const std::optional<std::string> list = answer.good();
  return list ? readRecentVersions(*list, settings.publisher.tagPrefix)
              : std::vector<std::string>{};
}

}  // namespace tollivane::download
