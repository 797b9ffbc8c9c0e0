#include "updater/download/connection.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "updater/download/request_options.h"

namespace tollivane::download {
namespace {

// How far `easy`'s connection got, and what its TLS library said of the certificates.
ChannelFacts channelFactsOf(CURL* easy) {
  ChannelFacts facts;
  curl_off_t sent = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  facts.requestSent = sent > 0;
  curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &facts.proxyError);
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &facts.verifyResult);
  curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &facts.proxyVerifyResult);
  facts.clock = std::time(nullptr);
  return facts;
}

}  // namespace

Connection::Connection(ConnectionOwner& owner, const PartRequest& request)
    : owner_(owner), request_(request) {
  brought_.began = Clock::now();
}

Connection::~Connection() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

CURLcode Connection::prepare(CURL* pattern, const std::string& address,
                             const std::string& validator, const TransferSettings& settings) {
  settings_ = &settings;
  easy_ = curl_easy_duphandle(pattern);
  if (easy_ == nullptr) return CURLE_OUT_OF_MEMORY;
  FileRequest file;
  file.address = &address;
  if (request_.ranged) {
    file.range = std::to_string(request_.from) + "-";
    if (request_.to != 0) file.range += std::to_string(request_.to - 1);
  }
  // An update's first request holds nothing yet to name: its answer's validator becomes the file's.
  if (request_.ranged && !validator.empty()) {
    headers_ = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
    if (headers_ == nullptr) return CURLE_OUT_OF_MEMORY;
    file.headers = headers_;
  }
  file.sink.body = &takeBody;
  file.sink.bodyData = this;
  file.sink.head = &takeHeader;
  file.sink.headData = this;
  file.sink.errorBuffer = errorBuffer_;
  file.followRedirections = !request_.probe;
  return setFileRequestOptions(easy_, file, settings);
}

CURLcode Connection::goOn() {
  ++hops_;
  const std::string address = std::move(outcome_.hopTo);
  head_ = ResponseHead();
  outcome_ = Outcome();
  errorBuffer_[0] = '\0';
  return setHopOptions(easy_, address, *settings_);
}

std::string Connection::redirectAddress() const {
  char* url = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &url) != CURLE_OK || url == nullptr) {
    return {};
  }
  return url;
}

std::string Connection::effectiveAddress() const {
  char* url = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return {};
  }
  return url;
}

void Connection::answeredWhole() {
  request_.ranged = false;
  request_.from = 0;
  request_.to = 0;
}

void Connection::stopBecause(Stop stop, int error) {
  if (outcome_.stop != Stop::kNone) return;
  outcome_.stop = stop;
  outcome_.writeError = error;
}

Connection::Clock::duration Connection::roundTrip() const {
  // The TCP handshake is one round trip, and so is the wait from the request to the first byte of
  // the answer: whichever is longer, since a relay in the way may answer the first at once.
  curl_off_t resolved = 0;
  curl_off_t connected = 0;
  curl_off_t asked = 0;
  curl_off_t answered = 0;
  curl_easy_getinfo(easy_, CURLINFO_NAMELOOKUP_TIME_T, &resolved);
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &asked);
  curl_easy_getinfo(easy_, CURLINFO_STARTTRANSFER_TIME_T, &answered);
  const curl_off_t longest = std::max<curl_off_t>(connected - resolved, answered - asked);
  return std::chrono::microseconds(std::max<curl_off_t>(longest, 0));
}

long Connection::redirections() const {
  long count = 0;
  curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &count);
  return count;
}

ConnectionFacts Connection::facts() const {
  ConnectionFacts facts;
  facts.id = request_.id;
  facts.wholeFile = !request_.ranged;
  facts.joined = request_.joined;
  facts.receiving = receiving();
  facts.askedTo = request_.to;
  facts.brought = brought_;
  return facts;
}

EndFacts Connection::endFacts(CURLcode code) const {
  EndFacts facts;
  facts.code = code;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &facts.httpStatus);
  facts.errorText = errorBuffer_;
  facts.stop = outcome_.stop;
  facts.refusedStatus = outcome_.refusedStatus;
  facts.writeError = outcome_.writeError;
  facts.accepted = accepted_;
  facts.endedWhereDeclared =
      declaredEnd_ != 0 && request_.from + brought_.delivered == declaredEnd_;
  facts.viaRelease = request_.viaRelease;
  facts.joined = request_.joined;
  facts.hopsLeft = hops_ < kMaxRedirections;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &facts.tunnelStatus);
  if (settings_ != nullptr && settings_->proxies) {
    facts.proxy = settings_->proxies->routeTo(effectiveAddress());
  }
  facts.channel = channelFactsOf(easy_);
  facts.began = brought_.began;
  facts.newBytes = brought_.newBytes;
  facts.retryAfterSeconds =
      parseRetryAfter(head_.retryAfter, static_cast<long long>(std::time(nullptr)));
  return facts;
}

bool Connection::reachedAnotherWay(const std::string& from, const std::string& to) const {
  ProxyRouter* router = settings_ != nullptr ? settings_->proxies.get() : nullptr;
  // Where libcurl finds the proxy itself, it also decides it for the redirection.
  if (router == nullptr || !router->setsEachRequest()) return false;
  const ProxyRoute& before = router->routeTo(from);
  const ProxyRoute& next = router->routeTo(to);
  // Through a proxy a new host is a request of its own, even through the same proxy: libcurl
  // keeps what the first tunnel told of itself, which would hide a failure of the next one.
  return next.proxy != before.proxy || (!next.proxy.empty() && next.host != before.host);
}

std::size_t Connection::takeHeader(char* data, std::size_t itemSize, std::size_t itemCount,
                                   void* self) {
  const std::size_t size = itemSize * itemCount;
  const std::size_t taken =
      static_cast<Connection*>(self)->onHeaderLine(std::string_view(data, size));
  return taken == size ? itemCount : 0;
}

std::size_t Connection::takeBody(char* data, std::size_t itemSize, std::size_t itemCount,
                                 void* self) {
  const std::size_t size = itemSize * itemCount;
  return static_cast<Connection*>(self)->onBody(data, size) == size ? itemCount : 0;
}

std::size_t Connection::onHeaderLine(std::string_view line) {
  head_.addLine(line);
  if (request_.probe) {
    // A redirection, and its short page, is a probe's whole answer; anything else (the file
    // itself, an error) is not the probe's to take, and ends it at its head.
    if (!head_.complete || head_.status < 200 || head_.isRedirection()) return line.size();
    return 0;
  }
  if (head_.complete && head_.isRedirection()) {
    // libcurl would follow it through this connection's proxy: to a host reached another way, the
    // connection ends here, and its owner sends it on.
    const std::string from = effectiveAddress();
    std::string to = head_.leadsTo(from);
    if (!to.empty() && reachedAnotherWay(from, to)) {
      outcome_.stop = Stop::kProxyHop;
      outcome_.hopTo = std::move(to);
      return 0;
    }
  }
  // Interim answers, redirections and errors have heads of their own that say nothing of the
  // file; libcurl follows or fails them.
  if (!head_.complete || head_.status < 200 || head_.isRedirection() || head_.status >= 400) {
    return line.size();
  }
  switch (owner_.onHead(*this)) {
    case HeadVerdict::kAccept:
      break;
    case HeadVerdict::kRefuse:
      outcome_.stop = Stop::kRefused;
      outcome_.refusedStatus = head_.status;
      return 0;
    case HeadVerdict::kStartAgain:
      outcome_.stop = Stop::kStartAgain;
      return 0;
  }
  accepted_ = true;
  if (head_.status == 206 && head_.contentRange) declaredEnd_ = head_.contentRange->last + 1;
  return line.size();
}

std::size_t Connection::onBody(const char* data, std::size_t size) {
  // A body that is not the file's, such as a redirection's own page, is not kept.
  if (!accepted_) return size;
  const std::uint64_t at = request_.from + brought_.delivered;
  // Bytes past the range the head declared are not the file's, whatever else the host says.
  const std::size_t offered = declaredEnd_ == 0
                                  ? size
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(
                                        size, declaredEnd_ > at ? declaredEnd_ - at : 0));
  const std::size_t taken = offered > 0 ? owner_.onBytes(*this, at, data, offered) : 0;
  if (taken > 0) brought_.add(taken, Clock::now());
  if (taken < offered) {
    stopBecause(Stop::kReachedOthers);
    return 0;
  }
  if (offered < size) {
    stopBecause(Stop::kOverran);
    return 0;
  }
  return size;
}

}  // namespace tollivane::download
