// What the scheduler does with its connections' answers: the head that tells whether an answer
// is the file, the bytes it brings, and what follows its end, down to trying again within the
// retry budget or starting again from byte 0.
#include <algorithm>
#include <optional>

#include "updater/download/scheduler.h"

namespace tollivane::download {

HeadVerdict Download::onHead(Connection& connection) {
  const PartRequest& request = connection.request();
  const ResponseHead& head = connection.head();
  HeadVerdict verdict = HeadVerdict::kAccept;
  if (phase_ == Phase::kReadingTail && !identity_.size) {
    verdict = onTailHead(connection);
  } else if (!request.ranged) {
    verdict = judgeWholeHead(head);
    if (verdict == HeadVerdict::kAccept) takeWholeAnswer(connection);
  } else {
    verdict = judgeRangeHead(head, identity_, request.from);
  }
  if (verdict == HeadVerdict::kAccept) pool_.answered(connection);
  return verdict;
}

void Download::takeWholeAnswer(const Connection& connection) {
  identity_ = identify(connection.head());
  PartDealer::File file;
  file.size = identity_.size.value_or(RangePlan::kUnknownSize);
  file.rangesServed = identity_.resumable() && identity_.acceptsRanges;
  file.roundTrip = connection.roundTrip();
  dealer_.told(connection.request().id, file);
  phase_ = Phase::kFetching;
}

HeadVerdict Download::onTailHead(Connection& connection) {
  switch (update_.tailAnswered(connection, identity_)) {
    case TailVerdict::kTail:
      return HeadVerdict::kAccept;
    case TailVerdict::kWhole:
      connection.answeredWhole();
      takeWholeAnswer(connection);
      return HeadVerdict::kAccept;
    case TailVerdict::kNoUpdate:
      return HeadVerdict::kStartAgain;
    case TailVerdict::kRefuse:
      break;
  }
  return HeadVerdict::kRefuse;
}

std::size_t Download::onBytes(Connection& connection, std::uint64_t offset, const char* data,
                              std::size_t size) {
  const int id = connection.request().id;
  const std::optional<Assignment> wanted = plan().wantedBy(id);
  if (!wanted || wanted->from != offset) return 0;
  if (connection.delivered() == 0) {
    dealer_.onFirstByte(connection.facts(), pool_.facts(), Clock::now());
  }
  const std::uint64_t keep = std::min<std::uint64_t>(size, wanted->to - wanted->from);
  if (keep == 0) return 0;
  if (const int error = sink_.writeFetched(offset, data, keep)) {
    connection.stopBecause(Stop::kWriteFailed, error);
    return 0;
  }
  dealer_.accept(id, keep);
  connection.addNewBytes(
      update_.active() ? update_.arrived(connection, offset, keep, phase_ == Phase::kReadingTail)
                       : budget_.newlyHeld(plan().held()));
  return keep;
}

EndFacts Download::factsOf(const Connection& connection, CURLcode code) const {
  EndFacts facts = connection.endFacts(code);
  if (const std::optional<Assignment> left = plan().wantedBy(connection.request().id)) {
    facts.wanted = left->to - left->from;
  }
  facts.sizeKnown = plan().size() != RangePlan::kUnknownSize;
  facts.resumable = phase_ != Phase::kFetching || identity_.resumable();
  facts.othersReceiving = pool_.receiving(&connection) > 0;
  return facts;
}

void Download::onEnd(Connection& connection, CURLcode code) {
  const int id = connection.request().id;
  if (update_.isProbe(id)) {
    if (code == CURLE_OK) pool_.learnAddress(connection.redirectAddress());
    pool_.forget(connection, false);
    return;
  }
  if (update_.isRefusedTail(id)) {
    dealer_.ended(id);
    pool_.forget(connection, false);
    goWhole();
    return;
  }
  const EndFacts facts = factsOf(connection, code);
  EndVerdict verdict = judgeEnd(facts);
  if (verdict.sizeFound) dealer_.sizeFound(id);
  // A host whose proxy could not carry the request goes on at once, with no retry spent, through
  // the next proxy its configuration script names, as browsers go down the list.
  const bool nextProxy = proxyCouldNotCarry(verdict.result) && pool_.passOver(facts.proxy);
  if (verdict.action == EndAction::kGoOnElsewhere) {
    // The same request, its part kept, goes on where its redirection leads.
    const CURLcode hopped = pool_.sendOn(connection);
    if (hopped == CURLE_OK) return;
    verdict = EndVerdict();
    verdict.result = resultOf(hopped);
  }
  if (verdict.action == EndAction::kFewerConnections) {
    dealer_.refused(id, pool_.facts(&connection));
  } else {
    dealer_.ended(id);
  }
  pool_.forget(connection, verdict.keptOpen);
  // `connection` is gone from here on.
  if (nextProxy) {
    // What is held goes on through the next proxy, or comes again if it cannot be resumed.
    if (verdict.retry.fromByteZero) startAgain(verdict.retry.oneConnection);
    return;
  }
  carryOut(verdict);
}

void Download::carryOut(const EndVerdict& verdict) {
  switch (verdict.action) {
    case EndAction::kPartDone:
    case EndAction::kNextPiece:
      if (verdict.fruitful) budget_.onFruitful();
      return;
    case EndAction::kRenewAddress:
      pool_.renewAddress();
      return;
    case EndAction::kFewerConnections:  // the dealer was told as the connection went
      return;
    case EndAction::kGoOnElsewhere:  // it could not go on
    case EndAction::kFail:
      fail(verdict.result);
      return;
    case EndAction::kStartAgain:
    case EndAction::kRetry:
      // An update's regions go straight to the asset host: after a fault the next request starts
      // again from the release address, as a whole download's retry does.
      if (update_.active()) pool_.renewAddress();
      tryAgain(verdict.retry, verdict.result);
      return;
  }
}

void Download::tryAgain(const Retry& retry, const TransferResult& otherwise) {
  RetryDecision decision;  // a retry that costs no try is told without a wait or a count
  if (retry.costsATry) {
    const Clock::time_point now = Clock::now();
    decision = budget_.afterFailure(retry.attempt, now);
    if (!decision.retry) {
      fail(otherwise);
      return;
    }
    dealer_.holdUntil(now + decision.wait);
  }
  notify(retry, decision);
  if (retry.fromByteZero) startAgain(retry.oneConnection);
}

void Download::startAgain(bool oneConnection) {
  // Never a second update: the whole file comes from the first byte.
  update_.end();
  pool_.stopAll();
  phase_ = Phase::kProbing;
  identity_ = FileIdentity();
  dealer_.restart(oneConnection);
  // The digest is hashed again while one may still be published.
  if (const int error = sink_.restart(record_.published() || record_.awaiting())) {
    failWriting(error);
    return;
  }
  reportProgress();
}

void Download::failWriting(int error) {
  TransferResult failure = resultOf(CURLE_WRITE_ERROR);
  failure.systemError = error;
  fail(failure);
}

void Download::notify(const Retry& retry, const RetryDecision& decision) {
  RetryNotice notice;
  notice.cause = retry.cause;
  notice.httpStatus = retry.httpStatus;
  notice.received = held();
  notice.total = knownSize();
  notice.wait = decision.wait;
  notice.attempt = decision.attempt;
  notice.attempts = decision.attempts;
  notice.proxy = retry.proxy;
  reporter_.retry(notice);
}

}  // namespace tollivane::download
