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
#include "updater/download/multi_loop.h"
#include "updater/download/published_check.h"
#include "updater/download/range_plan.h"
#include "updater/download/retry_policy.h"
#include "updater/download/share_policy.h"
#include "updater/download/verdicts.h"

namespace tollivane::download {
namespace {

using Clock = std::chrono::steady_clock;

// A connection's rate means something once it spans this long, and a round trip.
constexpr Clock::duration kLeastRateSpan = std::chrono::milliseconds(20);

// The body is handed to the system for writing in steps of this size as it arrives, so that
// the final wait for the disk is short.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

// Tells the listeners how the download gets on, each thing once.
class Reporter {
 public:
  explicit Reporter(const TransferSettings& settings) : settings_(settings) {}

  void progress(std::uint64_t held, std::uint64_t total) {
    if (settings_.progress == nullptr || held == lastHeld_) return;
    lastHeld_ = held;
    settings_.progress->onProgress(held, total);
  }
  void awaitingDigest() {
    if (settings_.progress == nullptr || toldAwaiting_) return;
    toldAwaiting_ = true;
    settings_.progress->onAwaitingDigest();
  }
  void retry(RetryNotice notice) {
    if (settings_.retries == nullptr) return;
    if (settings_.progress != nullptr) {
      settings_.progress->onFinished();
      lastHeld_ = kNothingTold;  // draw the line again afterwards
      toldAwaiting_ = false;
    }
    settings_.retries->onRetry(notice);
  }

 private:
  static constexpr std::uint64_t kNothingTold = RangePlan::kUnknownSize;
  const TransferSettings& settings_;
  std::uint64_t lastHeld_ = kNothingTold;
  bool toldAwaiting_ = false;
};

class Download final : public ConnectionOwner {
 public:
  Download(CURL* pattern, const std::string& address, platform::PartFile& file,
           const TransferSettings& settings)
      : pattern_(pattern),
        address_(address),
        file_(file),
        settings_(settings),
        budget_(settings.retry),
        connectionLimit_(std::max(settings.maxConnections, 1)),
        share_(settings.share),
        check_(pattern, loop_, settings),
        reporter_(settings) {
    loop_.limitConnectionsPerHost(connectionLimit_);
  }

  ~Download() { stopAll(); }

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
  // The part connection `id` is to fetch, if there is one worth a request.
  std::optional<Assignment> nextPart(int id, Clock::time_point now, bool share);
  // What `connection` brings in bytes a second, or what the others do while it is too young.
  double rateOf(const Connection& connection, Clock::time_point now) const;
  // More connections do not pay: the others stop, and one goes on alone.
  void keepOnlyOne();
  // Starts a connection for `request` at `address`; false when it could not.
  bool start(const PartRequest& request, const std::string& address);
  // Every byte is held: checks them against the publisher's digest once it is known.
  void check();
  // The download goes on from byte 0, with nothing held.
  void startAgain();
  void fail(TransferResult result);
  void stopAll();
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
  Connection* find(int id) const;

  CURL* pattern_;
  const std::string& address_;
  platform::PartFile& file_;
  const TransferSettings& settings_;
  Phase phase_ = Phase::kProbing;
  TransferResult outcome_;
  MultiLoop loop_;
  std::vector<std::unique_ptr<Connection>> connections_;
  int nextId_ = 0;
  FileIdentity identity_;     // while fetching: what the first answer said of the file
  std::string assetAddress_;  // where the release address led, while it serves
  RangePlan plan_;
  RetryBudget budget_;
  int connectionLimit_;  // at once, when the file may be shared out at all
  SharePolicy share_;
  std::uint64_t highWater_ = 0;  // the most bytes the download ever held
  Clock::time_point notBefore_;  // no connection starts before this
  Clock::time_point allHeldAt_;  // when the last byte arrived
  PublishedCheck check_;
  Reporter reporter_;
};

TransferResult Download::run() {
  if (!loop_.ready()) return resultOf(CURLE_OUT_OF_MEMORY);
  check_.start();
  while (phase_ != Phase::kDone && phase_ != Phase::kFailed) {
    fill();
    if (phase_ == Phase::kFetching && plan_.complete()) {
      stopAll();
      phase_ = Phase::kChecking;
      allHeldAt_ = Clock::now();
    }
    if (phase_ == Phase::kChecking) {
      check();
      if (phase_ != Phase::kChecking) continue;
      if (Clock::now() - allHeldAt_ >= settings_.digestWaitTold) reporter_.awaitingDigest();
    } else if (phase_ == Phase::kFetching && connections_.empty() && notBefore_ <= Clock::now()) {
      // Nothing runs and nothing can start: should not happen, but must not spin.
      fail(resultOf(CURLE_PARTIAL_FILE));
    }
    if (phase_ == Phase::kFailed) break;
    loop_.step(patience(Clock::now()));
    if (phase_ == Phase::kFetching) check_.catchUp(file_, plan_.heldPrefix());
    reportProgress();
  }
  stopAll();
  if (phase_ == Phase::kFailed && outcome_.status == TransferStatus::kHttpError &&
      outcome_.httpStatus == 404) {
    outcome_.recentVersions = check_.recentVersions();
  }
  check_.cancel();
  return outcome_;
}

std::chrono::milliseconds Download::patience(Clock::time_point now) const {
  auto wait = std::chrono::milliseconds(1000);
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
      connectionLimit_ = 1;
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
         *identity_.size >= settings_.parallelMinimum && connectionLimit_ > 1;
}

Connection* Download::find(int id) const {
  for (const auto& connection : connections_) {
    if (connection->request().id == id) return connection.get();
  }
  return nullptr;
}

void Download::fill() {
  if (phase_ != Phase::kProbing && phase_ != Phase::kFetching) return;
  const auto now = Clock::now();
  if (now < notBefore_) return;
  if (phase_ == Phase::kProbing) {
    if (connections_.empty()) start(PartRequest{nextId_++, false, 0, 0, true}, address_);
    return;
  }
  if (share_.judge(now, plan_.held()) == SharePolicy::Verdict::kOneIsAll && connectionLimit_ > 1) {
    keepOnlyOne();
  }
  const bool share = mayShare();
  const std::size_t limit = share ? static_cast<std::size_t>(connectionLimit_) : 1;
  while (connections_.size() < limit && phase_ == Phase::kFetching) {
    const int id = nextId_;
    const std::optional<Assignment> part = nextPart(id, now, share);
    if (!part) break;
    ++nextId_;
    // A new connection may go straight to where the release address led; a retry starts over
    // from the release address, since the asset host's address is signed and expires.
    const bool viaAsset = part->split && !assetAddress_.empty();
    const PartRequest request{
        id, true, part->from, part->to != plan_.size() ? part->to : 0, !viaAsset, part->split};
    if (!start(request, viaAsset ? assetAddress_ : address_)) break;
  }
}

std::optional<Assignment> Download::nextPart(int id, Clock::time_point now, bool share) {
  // What nobody fetches comes first, then the rest of a silent connection's part, then half of
  // the part that would keep its owner busy longest, while that is worth a request.
  std::optional<Assignment> part = plan_.assign(id, false, 0);
  if (part || !share) return part;
  for (const auto& connection : connections_) {
    if (!share_.isSilent(connection->quietFor(now))) continue;
    part = plan_.takeOver(id, connection->request().id);
    if (part) return part;
  }
  // Until the first connections have shown what they bring, the file is shared out at once.
  const bool trialBegun = share_.begun();
  return plan_.assign(
      id, true, settings_.smallestSplit, [this, now, trialBegun](int owner, std::uint64_t wanted) {
        const Connection* connection = find(owner);
        return !trialBegun ||
               (connection != nullptr && share_.worthSharing(wanted, rateOf(*connection, now)));
      });
}

double Download::rateOf(const Connection& connection, Clock::time_point now) const {
  Clock::duration over{};
  const double own = connection.bytesPerSecond(now, over);
  if (own > 0 && over >= std::max<Clock::duration>(share_.roundTrip(), kLeastRateSpan)) {
    return own;
  }
  // A connection too young to have a rate of its own goes as fast as the others.
  double others = 0;
  for (const auto& other : connections_) {
    if (other.get() == &connection) continue;
    others = std::max(others, other->bytesPerSecond(now, over));
  }
  return others;
}

void Download::keepOnlyOne() {
  connectionLimit_ = 1;
  // The connection that asked for the whole file goes on; the parts of the others wait for it.
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!(*it)->request().ranged || connections_.size() == 1) {
      ++it;
      continue;
    }
    loop_.remove((*it)->easy());
    plan_.release((*it)->request().id);
    it = connections_.erase(it);
  }
}

bool Download::start(const PartRequest& request, const std::string& address) {
  auto connection = std::make_unique<Connection>(*this, request);
  CURLcode code = connection->prepare(pattern_, address, identity_.validator(), settings_);
  if (code == CURLE_OK) code = loop_.add(connection->easy(), *connection);
  if (code != CURLE_OK) {
    plan_.release(request.id);
    fail(resultOf(code));
    return false;
  }
  connections_.push_back(std::move(connection));
  return true;
}

HeadVerdict Download::onHead(Connection& connection) {
  const PartRequest& request = connection.request();
  const ResponseHead& head = connection.head();
  HeadVerdict verdict = HeadVerdict::kAccept;
  if (!request.ranged) {
    verdict = judgeWholeHead(head);
    if (verdict == HeadVerdict::kAccept) {
      identity_ = identify(head);
      share_.setRoundTrip(connection.handshake());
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
  if (connection.request().joined && connection.delivered() == 0 && !share_.begun()) {
    // The first connection that joined brings its first byte: from here the connections
    // together are measured against what the first one brought alone.
    const auto now = Clock::now();
    const auto first = std::find_if(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return !c->request().ranged; });
    Clock::duration over{};
    share_.startTrial(now, first != connections_.end() ? (*first)->bytesPerSecond(now, over) : 0,
                      plan_.held());
  }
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
  facts.othersReceiving =
      std::any_of(connections_.begin(), connections_.end(), [&connection](const auto& other) {
        return other.get() != &connection && other->receiving();
      });
  FailedAttempt attempt;
  attempt.began = connection.began();
  attempt.newBytes = connection.newBytes();
  attempt.finishedItsPart = facts.finishedItsPart;
  attempt.stalled = code == CURLE_OPERATION_TIMEDOUT;
  attempt.retryAfterSeconds =
      parseRetryAfter(connection.head().retryAfter, static_cast<long long>(std::time(nullptr)));
  EndVerdict verdict = judgeEnd(facts);
  if (verdict.action == EndAction::kGoOnElsewhere) {
    // The same request, its part kept, goes on where its redirection leads.
    CURLcode hopped = connection.goOn();
    if (hopped == CURLE_OK) hopped = loop_.add(connection.easy(), connection);
    if (hopped == CURLE_OK) return;
    verdict = EndVerdict{EndAction::kFail, resultOf(hopped)};
  }
  if (verdict.action == EndAction::kFewerConnections) {
    // The part goes back to the connection it was taken from, which is already bringing it.
    plan_.giveBack(id, [this](int owner, std::uint64_t end) {
      const Connection* other = find(owner);
      if (other == nullptr || !other->receiving()) return false;
      const std::uint64_t to = other->request().to;
      return to == 0 || to >= end;
    });
  } else {
    plan_.release(id);
  }
  connections_.erase(
      std::find_if(connections_.begin(), connections_.end(),
                   [&connection](const auto& owned) { return owned.get() == &connection; }));
  // `connection` is gone from here on.

  switch (verdict.action) {
    case EndAction::kPartDone:
    case EndAction::kNextPiece:
      if (reachedEnd || verdict.action == EndAction::kNextPiece) budget_.onFruitful();
      return;
    case EndAction::kStartAgain:
      connectionLimit_ = 1;
      notify(RetryCause::kStartingAgain, 0, RetryDecision());
      startAgain();
      return;
    case EndAction::kRenewAddress:
      // The asset host's signed address has expired: a fresh one comes through the release
      // address.
      assetAddress_.clear();
      return;
    case EndAction::kFewerConnections: {
      const auto receiving = std::count_if(connections_.begin(), connections_.end(),
                                           [](const auto& other) { return other->receiving(); });
      connectionLimit_ = std::max(1, static_cast<int>(std::min<long>(receiving, connectionLimit_)));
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
  stopAll();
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

void Download::stopAll() {
  for (const auto& connection : connections_) loop_.remove(connection->easy());
  connections_.clear();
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
