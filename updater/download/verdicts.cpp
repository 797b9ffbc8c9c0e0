#include "updater/download/verdicts.h"

#include <cctype>
#include <vector>

namespace tollivane::download {
namespace {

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

// Whether `code` is a failure of the secure channel itself.
bool isSecureChannelCode(CURLcode code) {
  switch (code) {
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
      return true;
    default:
      return false;
  }
}

TransferStatus statusOf(CURLcode code) {
  if (isSecureChannelCode(code)) return TransferStatus::kSecureChannelFailed;
  switch (code) {
    case CURLE_OK:
      // A final answer that is not 2xx, such as a redirection that names no place to go.
      return TransferStatus::kUnexpectedAnswer;
    case CURLE_HTTP_RETURNED_ERROR:
      return TransferStatus::kHttpError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransferStatus::kConnectionFailed;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The address itself is always https, so this is a redirection elsewhere.
      return TransferStatus::kInsecureRedirect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransferStatus::kCut;
    case CURLE_OPERATION_TIMEDOUT:
      return TransferStatus::kStalled;
    case CURLE_WRITE_ERROR:
      return TransferStatus::kWriteFailed;
    default:
      return TransferStatus::kFailed;
  }
}

// Removes every copy of `secret` from `text`.
void scrub(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
    text.replace(at, secret.size(), "***");
  }
}

// libcurl's own words for a failure, or its description of `code` where it had none.
std::string wordsOf(const EndFacts& facts) {
  return !facts.errorText.empty() ? facts.errorText : curl_easy_strerror(facts.code);
}

// The SOCKS failures that may pass: the proxy could not reach the host this time, or the
// connection to the proxy broke. Any other (a refusal, a login refused, an answer that is no SOCKS
// at all) is the same on every try.
bool socksFailureMayPass(long proxyError) {
  switch (proxyError) {
    case CURLPX_CLOSED:
    case CURLPX_RECV_ADDRESS:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_SEND_AUTH:
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST:
    case CURLPX_RESOLVE_HOST:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_TTL_EXPIRED:
      return true;
    default:
      return false;
  }
}

// Whether the connection failed on the way to its proxy or inside it, before the tunnel to the
// host was up: every such failure is the proxy's. An HTTP proxy's tunnel is up once it answered
// the CONNECT with 2xx; a SOCKS proxy's hands over no such answer, and there only what libcurl
// says of the proxy itself (resolving it, connecting to it, its SOCKS failures, the set-up's time
// running out) is the proxy's, a secure channel's failure past it the host's.
bool failedBeforeTunnel(const EndFacts& facts) {
  if (facts.code == CURLE_OK || facts.channel.requestSent) return false;
  if (facts.tunnelStatus >= 200 && facts.tunnelStatus < 300) return false;
  switch (facts.code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return facts.proxy.kind != ProxyKind::kSocks;
  }
}

// The proxy's failure, when the proxy ended the connection: it refused the tunnel (a 407 asks for
// a login), could not be reached, did not answer, broke off, refused or failed as SOCKS, or its
// secure channel failed. Named with the proxy's host and port; a failure after the tunnel was up
// is the host's, and nothing here.
std::optional<TransferResult> proxyFault(const EndFacts& facts) {
  if (facts.proxy.proxy.empty()) return std::nullopt;
  const bool refused = facts.tunnelStatus >= 300;
  if (!refused && !failedBeforeTunnel(facts)) return std::nullopt;
  TransferResult result;
  result.curlCode = facts.code;
  result.proxy = facts.proxy.use;
  if (refused) {
    result.status =
        facts.tunnelStatus == 407 ? TransferStatus::kProxyWantsLogin : TransferStatus::kProxyFailed;
    result.httpStatus = facts.tunnelStatus;
    result.proxyRefused = true;
    result.detail =
        "CONNECT via " + result.proxy.address + ": HTTP " + std::to_string(facts.tunnelStatus);
    return result;
  }
  result.detail = wordsOf(facts);
  if (isSecureChannelCode(facts.code)) {
    // Only an https:// proxy speaks TLS before its tunnel; to any other it is a wrong address.
    result.status = TransferStatus::kProxySecureChannelFailed;
    if (certificateOutOfDate(facts.channel.proxyVerifyResult, facts.errorText)) {
      result.status = TransferStatus::kCertificateOutOfDate;
      result.computerTime = facts.channel.clock;
    }
    return result;
  }
  result.status = TransferStatus::kProxyFailed;
  result.proxyRefused = facts.code == CURLE_PROXY && !socksFailureMayPass(facts.channel.proxyError);
  return result;
}

// libcurl's verdict on a connection, or the download's own where it ended the connection first.
TransferResult faultOf(const EndFacts& facts) {
  if (std::optional<TransferResult> proxy = proxyFault(facts)) return *std::move(proxy);
  TransferResult result;
  result.curlCode = facts.code;
  result.httpStatus = facts.httpStatus;
  if (facts.code != CURLE_OK) {
    result.detail = !facts.errorText.empty() ? facts.errorText : curl_easy_strerror(facts.code);
  }
  switch (facts.stop) {
    case Stop::kRefused:
      result.status = TransferStatus::kUnexpectedAnswer;
      result.httpStatus = facts.refusedStatus;
      result.detail.clear();
      return result;
    case Stop::kWriteFailed:
      result.status = TransferStatus::kWriteFailed;
      result.systemError = facts.writeError;
      return result;
    case Stop::kOverran:
      result.status = TransferStatus::kCut;
      result.detail = "the answer ran on past the range it declared";
      return result;
    case Stop::kProxyHop:  // sent on from proxy to proxy too often: a loop
      result.status = TransferStatus::kFailed;
      result.curlCode = CURLE_TOO_MANY_REDIRECTS;
      result.detail = curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS);
      return result;
    default:
      break;
  }
  if (facts.code == CURLE_OK && facts.accepted) {
    result.status = TransferStatus::kCut;
    result.detail = "the answer ended before the bytes asked for";
    return result;
  }
  result.status = statusOf(facts.code);
  if (result.status == TransferStatus::kSecureChannelFailed &&
      certificateOutOfDate(facts.channel.verifyResult, facts.errorText)) {
    result.status = TransferStatus::kCertificateOutOfDate;
    result.computerTime = facts.channel.clock;
  }
  return result;
}

// Schannel's status codes for a certificate outside its validity period, as libcurl writes them:
// "(0x80090328)".
constexpr unsigned long kSecCertExpired = 0x80090328;  // SEC_E_CERT_EXPIRED
constexpr unsigned long kCertExpired = 0x800B0101;     // CERT_E_EXPIRED
// OpenSSL's verify results for the same.
constexpr long kX509CertNotYetValid = 9;  // X509_V_ERR_CERT_NOT_YET_VALID
constexpr long kX509CertHasExpired = 10;  // X509_V_ERR_CERT_HAS_EXPIRED

// Every status code that `text` holds as libcurl writes one: "(0x" and eight hex digits, ")".
std::vector<unsigned long> statusCodesIn(std::string_view text) {
  std::vector<unsigned long> codes;
  constexpr std::string_view kOpen = "(0x";
  constexpr std::size_t kDigits = 8;
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos;
       at = text.find(kOpen, at + 1)) {
    const std::size_t first = at + kOpen.size();
    if (first + kDigits >= text.size() || text[first + kDigits] != ')') continue;
    unsigned long code = 0;
    bool hex = true;
    for (std::size_t i = first; i < first + kDigits && hex; ++i) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
      code = code * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (hex) codes.push_back(code);
  }
  return codes;
}

// Whether `text` holds `word` whole, as a name libcurl writes, not as part of a longer one.
bool holdsName(std::string_view text, std::string_view word) {
  const auto isNamePart = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !isNamePart(text[at - 1])) && (end == text.size() || !isNamePart(text[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool certificateOutOfDate(long verifyResult, std::string_view errorText) {
  if (verifyResult == kX509CertNotYetValid || verifyResult == kX509CertHasExpired) return true;
  for (const unsigned long code : statusCodesIn(errorText)) {
    if (code == kSecCertExpired || code == kCertExpired) return true;
  }
  return holdsName(errorText, "CERT_TRUST_IS_NOT_TIME_VALID");
}

std::string FileIdentity::validator() const { return chooseValidator(etag, lastModified); }

FileIdentity identify(const ResponseHead& head) {
  FileIdentity identity;
  identity.size = head.contentLength;
  identity.etag = head.etag;
  identity.lastModified = head.lastModified;
  identity.acceptsRanges = head.acceptsByteRanges;
  return identity;
}

HeadVerdict judgeWholeHead(const ResponseHead& head) {
  // Only a 200 is the whole file, and only when its end can be told from a cut.
  return head.status == 200 && head.isFramed() ? HeadVerdict::kAccept : HeadVerdict::kRefuse;
}

HeadVerdict judgeRangeHead(const ResponseHead& head, const FileIdentity& held, std::uint64_t from) {
  // The file changed, or the host ignores ranges: what is held cannot be trusted to match.
  if (head.status == 200) return HeadVerdict::kStartAgain;
  if (head.status != 206) return HeadVerdict::kRefuse;
  const std::optional<ContentRange>& range = head.contentRange;
  if (!range || range->first != from || range->total != held.size) return HeadVerdict::kStartAgain;
  // An edge that ignores If-Range answers with the bytes of whatever it has now: the validator
  // it sends is the only sign of which file they belong to.
  if (!head.etag.empty()) {
    return head.etag == held.etag ? HeadVerdict::kAccept : HeadVerdict::kStartAgain;
  }
  if (held.etag.empty() && !head.lastModified.empty() && head.lastModified != held.lastModified) {
    return HeadVerdict::kStartAgain;
  }
  return HeadVerdict::kAccept;
}

TailVerdict judgeTailHead(const ResponseHead& head, std::uint64_t from, std::uint64_t size) {
  if (head.status == 200) {
    return judgeWholeHead(head) == HeadVerdict::kAccept ? TailVerdict::kWhole
                                                        : TailVerdict::kRefuse;
  }
  if (head.status != 206) return TailVerdict::kRefuse;
  const std::optional<ContentRange>& range = head.contentRange;
  // Without a validator no later range could be proved to be of the same build; of another size
  // the build is not the one the record describes, and its digest will say so.
  if (!range || range->first != from || range->total != size || head.validator().empty()) {
    return TailVerdict::kNoUpdate;
  }
  return TailVerdict::kTail;
}

EndVerdict judgeEnd(const EndFacts& facts) {
  EndVerdict verdict;
  verdict.keptOpen = facts.code == CURLE_OK && facts.stop == Stop::kNone;
  // It brought all its answer had, or stopped where bytes that others bring begin.
  const bool reachedEnd =
      facts.stop == Stop::kReachedOthers || (facts.code == CURLE_OK && facts.accepted);
  verdict.sizeFound = reachedEnd && facts.code == CURLE_OK && !facts.sizeKnown;
  // A part that others took over is done too, however its owner ended.
  if (facts.wanted ? *facts.wanted == 0 || verdict.sizeFound : reachedEnd) {
    verdict.action = EndAction::kPartDone;
    verdict.fruitful = reachedEnd;
    return verdict;
  }
  if (facts.stop == Stop::kProxyHop && facts.hopsLeft) {
    // libcurl would have followed it through the proxy it started with.
    verdict.action = EndAction::kGoOnElsewhere;
    return verdict;
  }
  verdict.result = faultOf(facts);
  // libcurl is never given the proxy's login, but its password is never passed on whatever words
  // may hold it.
  for (const std::string& secret : facts.proxy.secrets) scrub(verdict.result.detail, secret);
  const TransferResult& result = verdict.result;
  const bool httpError = result.status == TransferStatus::kHttpError;
  Retry& retry = verdict.retry;
  if (facts.stop == Stop::kStartAgain || (httpError && facts.httpStatus == 416)) {
    verdict.action = EndAction::kStartAgain;
    retry.costsATry = false;
    retry.cause = RetryCause::kStartingAgain;
    retry.fromByteZero = true;
    retry.oneConnection = true;
  } else if (facts.stop == Stop::kNone && facts.code == CURLE_OK && facts.accepted &&
             facts.endedWhereDeclared) {
    // RFC 9110 lets a server send less than the range asked for; the rest is asked for next.
    verdict.action = EndAction::kNextPiece;
    verdict.fruitful = true;
  } else if (!facts.viaRelease && httpError &&
             (facts.httpStatus == 403 || facts.httpStatus == 410)) {
    verdict.action = EndAction::kRenewAddress;
  } else if (httpError && (facts.httpStatus == 429 || facts.httpStatus == 503) &&
             (facts.othersReceiving || facts.joined)) {
    // A host being careful with one client, not a host in trouble: the connections it already
    // serves go on. A connection that joined one that was receiving counts so even when that one
    // has finished meanwhile.
    verdict.action = EndAction::kFewerConnections;
  } else if (isTransient(result)) {
    verdict.action = EndAction::kRetry;
    // Nothing arrived within the limit, from the host or from a proxy that never answered.
    retry.attempt = FailedAttempt{facts.began, facts.newBytes,
                                  facts.code == CURLE_OPERATION_TIMEDOUT, facts.retryAfterSeconds};
    retry.cause = causeOf(result);
    retry.httpStatus = result.httpStatus;
    retry.proxy = result.proxy.address;
    // Without a length and a validator what is held cannot be resumed; it all comes again.
    retry.fromByteZero = !facts.resumable;
  } else {
    verdict.action = EndAction::kFail;
  }
  return verdict;
}

DigestVerdict judgeDigest(const std::optional<PublishedAsset>& published, std::uint64_t size,
                          const std::string& actual, bool mismatchedBefore,
                          std::chrono::steady_clock::time_point now, bool assembled) {
  DigestVerdict verdict;
  // An empty digest is the system's failure to hash: nothing is known.
  if (!published || actual.empty()) return verdict;
  if (size == published->size && actual == published->sha256) {
    verdict.outcome = DigestOutcome::kMatched;
    return verdict;
  }
  verdict.result.status = TransferStatus::kDigestMismatch;
  // A size that differs says more than two digests that may well be the same.
  verdict.result.detail = size != published->size
                              ? "expected " + std::to_string(published->size) + " bytes, got " +
                                    std::to_string(size) + " bytes"
                              : describeDigestMismatch(published->sha256, actual);
  if (mismatchedBefore) {
    verdict.outcome = DigestOutcome::kMismatch;
    return verdict;
  }
  verdict.outcome = DigestOutcome::kFetchAgain;
  // A try like any other, that brought nothing new; after an update, no try at all.
  verdict.retry.costsATry = !assembled;
  verdict.retry.attempt.began = now;
  verdict.retry.cause =
      assembled ? RetryCause::kAssemblyNotAsPublished : RetryCause::kNotAsPublished;
  verdict.retry.fromByteZero = true;
  verdict.retry.oneConnection = true;
  return verdict;
}

TransferResult resultOf(CURLcode code) {
  EndFacts facts;
  facts.code = code;
  return faultOf(facts);
}

bool proxyCouldNotCarry(const TransferResult& result) {
  return result.status == TransferStatus::kProxyFailed ||
         result.status == TransferStatus::kProxySecureChannelFailed;
}

bool isTransient(const TransferResult& result) {
  switch (result.status) {
    case TransferStatus::kCut:
    case TransferStatus::kStalled:
    case TransferStatus::kConnectionFailed:
      return true;
    case TransferStatus::kProxyFailed:
      return !result.proxyRefused;  // unreachable, silent or broken off; a refusal is final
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
    case TransferStatus::kProxyFailed:
      return RetryCause::kNoProxy;
    case TransferStatus::kHttpError:
      return RetryCause::kServerBusy;
    default:
      return RetryCause::kCut;
  }
}

}  // namespace tollivane::download
