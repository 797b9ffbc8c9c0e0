// The check of a download against what its publisher published: the release's record asked of
// the hosting service's API beside the download, the file hashed as its bytes arrive, and the
// verdict once all are held. Also the list of the newest versions, for a build that does not
// exist. Whatever goes wrong with the API only means that nothing is known.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/download/multi_loop.h"
#include "updater/platform/part_file.h"
#include "updater/platform/sha256.h"
#include "updater/release_record.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class ApiAnswer;

class PublishedCheck {
 public:
  // Requests are made from copies of `pattern` and run in `loop`; both must outlive the check.
  PublishedCheck(CURL* pattern, MultiLoop& loop, const TransferSettings& settings);
  ~PublishedCheck();
  PublishedCheck(const PublishedCheck&) = delete;
  PublishedCheck& operator=(const PublishedCheck&) = delete;

  // Asks for the release's record, when the settings name one, the first time it is called; the
  // download need not wait.
  void start();
  // The record has been asked for and has not come yet.
  bool awaiting();

  // `size` bytes of the file that belong at `offset` arrived. Those that continue what has been
  // hashed are hashed on the way; the others are read back later by catchUp.
  void passing(std::uint64_t offset, const char* data, std::size_t size);
  // Hashes what the part file holds in order up to `heldPrefix` and was not hashed yet, at most
  // `most` bytes of it now; once the record has come without a digest for the build, hashes
  // nothing more.
  void catchUp(platform::PartFile& file, std::uint64_t heldPrefix,
               std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
  // Whether catchUp has more to hash up to `heldPrefix`.
  bool behind(std::uint64_t heldPrefix) const { return hasher_ && hashed_ < heldPrefix; }
  // The download starts again from its first byte.
  void restart();
  // Bytes a second that hashing has managed so far; 0 while nothing was hashed or nothing is
  // to be hashed.
  double hashRate() const;

  enum class Verdict {
    kUnchecked,   // nothing was published, or what arrived could not be hashed
    kMatched,     // size and SHA-256 are the published ones
    kFetchAgain,  // they are not: the bytes may have been spoiled on the way, so once more
    kMismatch,    // they are not, the second time too; mismatchDetail() says how
  };
  // Judges the whole file of `size` bytes, once the record is no longer awaited.
  Verdict judge(platform::PartFile& file, std::uint64_t size);
  const std::string& mismatchDetail() const { return mismatchDetail_; }

  // Asks for the newest versions and waits for them: empty when the API tells none.
  std::vector<std::string> recentVersions();
  // Stops whatever request is still under way.
  void cancel();

 private:
  // Starts a request for `address`; false when none can be made.
  bool ask(const std::string& address);
  // The answer's body, once it came whole and good; reads it only once.
  std::optional<std::string> takeAnswer();

  CURL* pattern_;
  MultiLoop& loop_;
  const TransferSettings& settings_;
  std::unique_ptr<ApiAnswer> answer_;
  int asked_ = 0;
  bool started_ = false;
  std::optional<PublishedAsset> published_;
  std::optional<platform::Sha256> hasher_;  // while the digest may still be needed
  std::uint64_t hashed_ = 0;                // the bytes before this went into the hasher
  std::uint64_t timedBytes_ = 0;            // bytes hashed, over the time that took
  std::chrono::steady_clock::duration hashingTime_{};
  bool mismatchedOnce_ = false;
  std::string mismatchDetail_;
};

}  // namespace tollivane::download
