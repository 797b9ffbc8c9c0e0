#include "updater/download/verdicts.h"

#include <curl/curl.h>

#include <string>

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

// Removes every copy of `secret` from `text`.
void scrub(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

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
