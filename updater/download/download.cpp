// The scheduler: which connections run, which bytes each fetches, and what follows when one
// ends. What an answer or an ending means is decided by the rules in verdicts.h; the requests
// themselves are connection.h's, the check against the publisher's digest published_check.h's.
#include "updater/download/download.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "updater/download/connection.h"
#include "updater/download/connection_pool.h"
#include "updater/download/multi_loop.h"
#include "updater/download/part_dealer.h"
#include "updater/download/published_check.h"
#include "updater/download/range_plan.h"
#include "updater/download/reporter.h"
#include "updater/download/retry_policy.h"
#include "updater/download/verdicts.h"

namespace tollivane::download {
namespace {

using Clock = std::chrono::steady_clock;

// The body is handed to the system for writing in steps of this size as it arrives, so that
// the final wait for the disk is short.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;
// What was held out of order is read back and hashed in slices of this size between the loop's
// steps, so that the connections are never left unserved for long.
constexpr std::uint64_t kHashingSlice = 1024 * 1024;

class Download final : public ConnectionOwner {
 public:
  Download(CURL* pattern, const std::string& address, platform::PartFile& file,
           const TransferSettings& settings)
      : pattern_(pattern),
        address_(address),
        file_(file),
        settings_(settings),
        budget_(settings.retry),
        check_(pattern, loop_, settings),
        reporter_(settings) {
    loop_.limitConnectionsPerHost(dealer_.limit());
  }

  ~Download() { pool_.stopAll(); }

  TransferResult run();

  HeadVerdict onHead(Connection& connection) override;
  std::size_t onBytes(Connection& connection, std::uint64_t offset, const char* data,
                      std::size_t size) override;
  void onEnd(Connection& connection, CURLcode code) override;

 private:
  enum class Phase {
    kProbing,   // the file is not known: one request for the whole of it runs or is due
    kFetching,  // the first answer told the file; its parts are being fetched
    kChecking,  // every byte is held; the publisher's digest is awaited, then compared
    kDone,
    kFailed,  // outcome_ says why
  };

  // Starts whatever connections are due now.
  void fill();
  // Starts a connection for `request` at `address`; false when it could not.
  bool start(const PartRequest& request, const std::string& address);
  // Every byte is held: checks them against the publisher's digest once it is known.
  void check();
  // The download goes on from byte 0, with nothing held.
  void startAgain();
  void fail(TransferResult result);
  // How long the loop may wait for something to happen.
  std::chrono::milliseconds patience(Clock::time_point now) const;
  bool mayShare() const;
  void reportProgress() { reporter_.progress(held(), knownSize()); }
  void notify(RetryCause cause, long httpStatus, const RetryDecision& decision,
              const std::string& proxy = {});
  std::uint64_t held() const { return phase_ == Phase::kProbing ? 0 : plan_.held(); }
  // The file's size, 0 while it is not known.
  std::uint64_t knownSize() const {
    return phase_ == Phase::kProbing || plan_.size() == RangePlan::kUnknownSize ? 0 : plan_.size();
  }

  CURL* pattern_;
  const std::string& address_;
  platform::PartFile& file_;
  const TransferSettings& settings_;
  Phase phase_ = Phase::kProbing;
  TransferResult outcome_;
  MultiLoop loop_;
  ConnectionPool pool_{loop_};
  FileIdentity identity_;     // while fetching: what the first answer said of the file
  std::string assetAddress_;  // where the release address led, while it serves
  RangePlan plan_;
  RetryBudget budget_;
  PartDealer dealer_{plan_, pool_, settings_};
  std::uint64_t highWater_ = 0;  // the most bytes the download ever held
  Clock::time_point notBefore_;  // no connection starts before this
  Clock::time_point allHeldAt_;  // when the last byte arrived
  PublishedCheck check_;
  Reporter reporter_;
};

TransferResult Download::run() {
  if (!loop_.ready()) return resultOf(CURLE_OUT_OF_MEMORY);
  while (phase_ != Phase::kDone && phase_ != Phase::kFailed) {
    fill();
    // The release's record is asked for once the build has answered: asked at once, its
    // handshake would hold up the build's own, and it is only needed at the end.
    if (phase_ == Phase::kFetching) check_.start();
    if (phase_ == Phase::kFetching && plan_.complete()) {
      pool_.stopAll();
      phase_ = Phase::kChecking;
      allHeldAt_ = Clock::now();
    }
    if (phase_ == Phase::kChecking) {
      check();
      if (phase_ != Phase::kChecking) continue;
      if (Clock::now() - allHeldAt_ >= settings_.digestWaitTold) reporter_.awaitingDigest();
    } else if (phase_ == Phase::kFetching && pool_.empty() && notBefore_ <= Clock::now()) {
      // Nothing runs and nothing can start: should not happen, but must not spin.
      fail(resultOf(CURLE_PARTIAL_FILE));
    }
    if (phase_ == Phase::kFailed) break;
    loop_.step(patience(Clock::now()));
    if (phase_ == Phase::kFetching) check_.catchUp(file_, plan_.heldPrefix(), kHashingSlice);
    reportProgress();
  }
  pool_.stopAll();
  if (phase_ == Phase::kFailed && outcome_.status == TransferStatus::kHttpError &&
      outcome_.httpStatus == 404) {
    outcome_.recentVersions = check_.recentVersions();
  }
  check_.cancel();
  return outcome_;
}

std::chrono::milliseconds Download::patience(Clock::time_point now) const {
  auto wait = std::chrono::milliseconds(1000);
  // Hashing left to catch up on goes on as soon as the connections are served.
  if (phase_ == Phase::kFetching && check_.behind(plan_.heldPrefix())) {
    return std::chrono::milliseconds(0);
  }
  if (notBefore_ > now) {
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(notBefore_ - now));
  }
  if (phase_ == Phase::kChecking && allHeldAt_ + settings_.digestWaitTold > now) {
    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                              allHeldAt_ + settings_.digestWaitTold - now));
  }
  return wait;
}

void Download::check() {
  // The digest may still be on its way: the check waits for it, within the API's own limit.
  if (check_.awaiting()) return;
  const PublishedCheck::Verdict verdict = check_.judge(file_, plan_.size());
  if (verdict == PublishedCheck::Verdict::kFetchAgain) {
    // Once more from byte 0, over one connection: two edges may hold different bytes under one
    // name, and parts from both would only be spliced again.
    const auto now = Clock::now();
    FailedAttempt nothingNew;
    nothingNew.began = now;
    const RetryDecision decision = budget_.afterFailure(nothingNew, now);
    if (decision.retry) {
      notBefore_ = now + decision.wait;
      dealer_.limitTo(1);
      notify(RetryCause::kNotAsPublished, 0, decision);
      startAgain();
      return;
    }
  }
  if (verdict == PublishedCheck::Verdict::kFetchAgain ||
      verdict == PublishedCheck::Verdict::kMismatch) {
    TransferResult mismatch;
    mismatch.status = TransferStatus::kDigestMismatch;
    mismatch.detail = check_.mismatchDetail();
    fail(mismatch);
    return;
  }
  phase_ = Phase::kDone;
  outcome_ = TransferResult();
  outcome_.status = TransferStatus::kDownloaded;
  outcome_.httpStatus = 200;
  outcome_.verified = verdict == PublishedCheck::Verdict::kMatched;
}

bool Download::mayShare() const {
  return identity_.resumable() && identity_.acceptsRanges &&
         *identity_.size >= settings_.parallelMinimum && dealer_.limit() > 1;
}

void Download::fill() {
  if (phase_ != Phase::kProbing && phase_ != Phase::kFetching) return;
  const auto now = Clock::now();
  if (now < notBefore_) return;
  if (phase_ == Phase::kProbing) {
    if (pool_.empty()) start(PartRequest{pool_.nextId(), false, 0, 0, true}, address_);
    return;
  }
  dealer_.settle(now);
  const bool share = mayShare();
  // The parts are dealt first and asked for afterwards, so that no request asks for more than
  // its part once the others have taken theirs: a request that runs past its part has to be cut
  // off, and what is already on its way is lost.
  std::vector<Assignment> dealt;
  while (pool_.size() + dealt.size() < dealer_.room(share)) {
    const int id = pool_.nextId() + static_cast<int>(dealt.size());
    const std::optional<Assignment> part =
        dealer_.nextPart(id, now, share, check_.hashRate(), static_cast<int>(dealt.size()));
    if (!part) break;
    dealt.push_back(*part);
  }
  for (const Assignment& part : dealt) {
    const int id = pool_.nextId();
    const std::uint64_t to = plan_.wantedBy(id).value_or(part).to;
    // A new connection may go straight to where the release address led; a retry starts over
    // from the release address, since the asset host's address is signed and expires.
    const bool viaAsset = part.split && !assetAddress_.empty();
    const PartRequest request{id,        true,      part.from, to != plan_.size() ? to : 0,
                              !viaAsset, part.split};
    if (phase_ != Phase::kFetching || !start(request, viaAsset ? assetAddress_ : address_)) {
      plan_.release(id);
    }
  }
}

bool Download::start(const PartRequest& request, const std::string& address) {
  const CURLcode code =
      pool_.start(*this, request, address, pattern_, identity_.validator(), settings_);
  if (code == CURLE_OK) return true;
  plan_.release(request.id);
  fail(resultOf(code));
  return false;
}

HeadVerdict Download::onHead(Connection& connection) {
  const PartRequest& request = connection.request();
  const ResponseHead& head = connection.head();
  HeadVerdict verdict = HeadVerdict::kAccept;
  if (!request.ranged) {
    verdict = judgeWholeHead(head);
    if (verdict == HeadVerdict::kAccept) {
      identity_ = identify(head);
      dealer_.onFirstAnswer(connection);
      plan_.reset(identity_.size.value_or(RangePlan::kUnknownSize));
      plan_.assign(request.id, false, 0);
      phase_ = Phase::kFetching;
    }
  } else {
    verdict = judgeRangeHead(head, identity_, request.from);
  }
  if (verdict == HeadVerdict::kAccept && request.viaRelease) {
    const std::string address = connection.effectiveAddress();
    if (!address.empty()) assetAddress_ = address;
  }
  return verdict;
}

std::size_t Download::onBytes(Connection& connection, std::uint64_t offset, const char* data,
                              std::size_t size) {
  const int id = connection.request().id;
  const std::optional<Assignment> wanted = plan_.wantedBy(id);
  if (!wanted || wanted->from != offset) return 0;
  if (connection.delivered() == 0) dealer_.onFirstByte(connection, Clock::now());
  const std::uint64_t keep = std::min<std::uint64_t>(size, wanted->to - wanted->from);
  if (keep == 0) return 0;
  if (const int error = file_.writeAt(data, keep, offset)) {
    connection.stopBecause(Stop::kWriteFailed, error);
    return 0;
  }
  plan_.accept(id, keep);
  // Bytes that arrive in order are hashed as they pass; others are read back later.
  check_.passing(offset, data, keep);
  const std::uint64_t end = offset + keep;
  if (end / kWriteBackStep != offset / kWriteBackStep) {
    file_.startWriteBack((end / kWriteBackStep - 1) * kWriteBackStep, kWriteBackStep);
  }
  // Bytes fetched again after a start from the beginning are no progress.
  const std::uint64_t now = plan_.held();
  if (now > highWater_) {
    connection.addNewBytes(now - highWater_);
    highWater_ = now;
  }
  return keep;
}

void Download::onEnd(Connection& connection, CURLcode code) {
  const int id = connection.request().id;
  EndFacts facts = connection.endFacts(code);
  const bool reachedEnd =
      facts.stop == Stop::kReachedOthers || (code == CURLE_OK && facts.accepted);
  if (reachedEnd && code == CURLE_OK && plan_.size() == RangePlan::kUnknownSize) {
    plan_.endAt(id);
  }
  // A part that others took over is done too, however its owner ended.
  const std::optional<Assignment> left = plan_.wantedBy(id);
  facts.finishedItsPart = left ? left->from == left->to : reachedEnd;
  facts.othersReceiving = pool_.receiving(&connection) > 0;
  FailedAttempt attempt;
  attempt.began = connection.began();
  attempt.newBytes = connection.newBytes();
  attempt.finishedItsPart = facts.finishedItsPart;
  attempt.stalled = code == CURLE_OPERATION_TIMEDOUT;
  attempt.retryAfterSeconds =
      parseRetryAfter(connection.head().retryAfter, static_cast<long long>(std::time(nullptr)));
  EndVerdict verdict = judgeEnd(facts);
  // A host whose proxy could not carry the request goes on at once, with no retry spent, through
  // the next proxy its configuration script names, as browsers go down the list.
  const bool nextProxy = proxyCouldNotCarry(verdict.result) && settings_.proxies != nullptr &&
                         settings_.proxies->passOver(facts.proxy);
  if (verdict.action == EndAction::kGoOnElsewhere) {
    // The same request, its part kept, goes on where its redirection leads.
    const CURLcode hopped = pool_.sendOn(connection);
    if (hopped == CURLE_OK) return;
    verdict = EndVerdict{EndAction::kFail, resultOf(hopped)};
  }
  if (verdict.action == EndAction::kFewerConnections) {
    // The part goes back to the connection it was taken from, which is already bringing it.
    plan_.giveBack(id, [this](int owner, std::uint64_t end) {
      const Connection* other = pool_.find(owner);
      if (other == nullptr || !other->receiving()) return false;
      const std::uint64_t to = other->request().to;
      return to == 0 || to >= end;
    });
  } else {
    plan_.release(id);
  }
  pool_.forget(connection, code == CURLE_OK && facts.stop == Stop::kNone);
  // `connection` is gone from here on.
  if (nextProxy) {
    if (phase_ == Phase::kFetching && !identity_.resumable()) startAgain();
    return;
  }

  switch (verdict.action) {
    case EndAction::kPartDone:
    case EndAction::kNextPiece:
      if (reachedEnd || verdict.action == EndAction::kNextPiece) budget_.onFruitful();
      return;
    case EndAction::kStartAgain:
      dealer_.limitTo(1);
      notify(RetryCause::kStartingAgain, 0, RetryDecision());
      startAgain();
      return;
    case EndAction::kRenewAddress:
      // The asset host's signed address has expired: a fresh one comes through the release
      // address.
      assetAddress_.clear();
      return;
    case EndAction::kFewerConnections: {
      dealer_.limitTo(static_cast<int>(pool_.receiving()));
      return;
    }
    case EndAction::kGoOnElsewhere:  // it went on above, or could not
    case EndAction::kFail:
      fail(verdict.result);
      return;
    case EndAction::kRetry:
      break;
  }
  const RetryDecision decision = budget_.afterFailure(attempt, Clock::now());
  if (!decision.retry) {
    fail(verdict.result);
    return;
  }
  notBefore_ = std::max(notBefore_, Clock::now() + decision.wait);
  notify(causeOf(verdict.result), verdict.result.httpStatus, decision,
         verdict.result.proxy.address);
  // Without a length and a validator what is held cannot be resumed; it all comes again.
  if (phase_ == Phase::kFetching && !identity_.resumable()) startAgain();
}

void Download::startAgain() {
  pool_.stopAll();
  phase_ = Phase::kProbing;
  identity_ = FileIdentity();
  plan_.reset(RangePlan::kUnknownSize);
  check_.restart();
  if (const int error = file_.truncate()) {
    EndFacts facts;
    facts.code = CURLE_WRITE_ERROR;
    facts.stop = Stop::kWriteFailed;
    facts.writeError = error;
    fail(judgeEnd(facts).result);
    return;
  }
  reportProgress();
}

void Download::fail(TransferResult result) {
  phase_ = Phase::kFailed;
  outcome_ = std::move(result);
}

void Download::notify(RetryCause cause, long httpStatus, const RetryDecision& decision,
                      const std::string& proxy) {
  RetryNotice notice;
  notice.cause = cause;
  notice.httpStatus = httpStatus;
  notice.received = held();
  notice.total = knownSize();
  notice.wait = decision.wait;
  notice.attempt = decision.attempt;
  notice.attempts = decision.attempts;
  notice.proxy = proxy;
  reporter_.retry(notice);
}

}  // namespace

TransferResult fetch(CURL* pattern, const std::string& address, platform::PartFile& file,
                     const TransferSettings& settings) {
  Download download(pattern, address, file, settings);
  return download.run();
}

}  // namespace tollivane::download
