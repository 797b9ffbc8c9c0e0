// The hosting service's API, asked about the release beside the download and never in its way:
// the release's record, which says what the publisher published, and the newest versions. The
// API limits how often it may be asked, so each is asked once at most, and an answer is read only
// up to a size no record reaches. Whatever goes wrong with the API only means nothing is known.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/download/multi_loop.h"
#include "updater/release_record.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class ApiAnswer;

// The release's record, asked for while the download runs in the same loop.
class ReleaseRecordRequest {
 public:
  // Requests are made from copies of `pattern` and run in `loop`; all three must outlive this.
  ReleaseRecordRequest(CURL* pattern, MultiLoop& loop, const TransferSettings& settings);
  ~ReleaseRecordRequest();
  ReleaseRecordRequest(const ReleaseRecordRequest&) = delete;
  ReleaseRecordRequest& operator=(const ReleaseRecordRequest&) = delete;

  // Asks for the record when the settings name one, the first time it is called. Returns whether
  // it was asked for now; never again afterwards.
  bool ask();
  // Reads the record once its answer has come; call it after the loop's steps. Returns whether
  // it was read now.
  bool collect();
  // The record has been asked for and its answer not read yet.
  bool awaiting() const { return answer_ != nullptr; }
  // What the record says of the build; absent while it is awaited, and when it says nothing.
  const std::optional<PublishedAsset>& published() const { return published_; }
  // Stops the request if it is still under way; the record is then never read.
  void cancel();

 private:
  CURL* pattern_;
  MultiLoop& loop_;
  const TransferSettings& settings_;
  std::unique_ptr<ApiAnswer> answer_;
  bool asked_ = false;
  std::optional<PublishedAsset> published_;
};

// Asks for the publisher's newest versions (settings.publisher.recentAddress) with a request made
// from a copy of `pattern`, and waits for them within the API's time limit. Returns them newest
// first, as readRecentVersions reads them; empty when the API tells none, or none is asked.
std::vector<std::string> askRecentVersions(CURL* pattern, const TransferSettings& settings);

}  // namespace tollivane::download
