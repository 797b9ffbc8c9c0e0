#include "updater/dialogue.h"

#include <istream>
#include <locale>
#include <optional>
#include <ostream>
#include <vector>

#include "editions/download_address.h"
#include "updater/failure_texts.h"
#include "updater/paths.h"
#include "updater/progress.h"
#include "updater/proxy/proxy_routes.h"
#include "updater/texts.h"

namespace tollivane {
namespace {

// The programs' version, as the build names it.
constexpr const char* kUpdaterVersion = UPDATER_VERSION;

// What the player reads after a good download. At a terminal, where `progress` is given, whether
// the file matched the publisher's digest and how big the build was and how long it took follow,
// each on its own line, and after an update how much was taken from the installed build; or that
// the installed build already was the one asked for.
void reportDownloaded(std::ostream& out, const ProgressLine* progress,
                      const TransferResult& result) {
  out << texts::kDownloaded;
  if (progress == nullptr) return;
  if (result.alreadyInstalled) {
    out << texts::kAlreadyInstalled;
    return;
  }
  if (result.verified) out << texts::kDigestMatched;
  const std::string summary = progress->summary(result.fetchedBytes, result.reusedBytes);
  if (!summary.empty()) out << summary << '\n';
}

// Writes each retry notice on a line of its own as it happens, and the request to close the game
// when the build waits for its file.
class RetryReporter final : public RetryListener {
 public:
  explicit RetryReporter(std::ostream& out) : out_(out) {}
  void onRetry(const RetryNotice& notice) override { out_ << describeRetry(notice) << std::flush; }
  void onTargetHeld() override { out_ << texts::kTargetHeld << std::flush; }

 private:
  std::ostream& out_;
};

// Tells the download's progress to each of the places that show it: the progress line and the
// console window.
class ProgressListeners final : public ProgressListener {
 public:
  void add(ProgressListener* listener) {
    if (listener != nullptr) listeners_.push_back(listener);
  }
  bool empty() const { return listeners_.empty(); }

  void onProgress(std::uint64_t received, std::uint64_t total) override {
    for (ProgressListener* listener : listeners_) listener->onProgress(received, total);
  }
  void onAwaitingDigest() override {
    for (ProgressListener* listener : listeners_) listener->onAwaitingDigest();
  }
  void onFinished() override {
    for (ProgressListener* listener : listeners_) listener->onFinished();
  }

 private:
  std::vector<ProgressListener*> listeners_;
};

// Tells each retry, and a game file held by another program, to the player's text and to the
// console window.
class RetryListeners final : public RetryListener {
 public:
  RetryListeners(RetryListener& text, RetryListener* window) : text_(text), window_(window) {}
  void onRetry(const RetryNotice& notice) override {
    text_.onRetry(notice);
    if (window_ != nullptr) window_->onRetry(notice);
  }
  void onTargetHeld() override {
    text_.onTargetHeld();
    if (window_ != nullptr) window_->onTargetHeld();
  }

 private:
  RetryListener& text_;
  RetryListener* window_;
};

// Announces and runs the download of `version`, showing its progress in `window` too when given.
// Returns whether the build was downloaded.
bool fetchBuild(const EditionProfile& profile, const std::string& version, DialogueSeams& seams,
                WindowProgress* window) {
  std::ostream& out = seams.out;
  const std::string address = buildDownloadAddress(profile, version);
  out << texts::kInitialising << std::flush;
  TransferHandle handle = seams.makeTransfer();
  if (!handle) {
    out << texts::kNoHandle;
    return false;
  }
  out << texts::kInitialised << texts::kDownloading << std::flush;
  const std::string target(profile.targetPath);
  TransferSettings settings = seams.transfer;
  settings.seedPath = std::string(profile.seedPath);
  std::optional<ProgressLine> progress;
  ProgressListeners listeners;
  if (seams.showProgress) listeners.add(&progress.emplace(out, seams.terminalColumns));
  listeners.add(window);
  if (!listeners.empty()) settings.progress = &listeners;
  RetryReporter reporter(out);
  RetryListeners retries(reporter, window);
  settings.retries = &retries;
  // A player who sees the progress line is at a console: told that the game holds its file, they
  // can close it or end the wait. Elsewhere the wait has a bound.
  settings.hold.watched = seams.showProgress;
  PublisherQuery& publisher = settings.publisher;
  publisher.recordAddress = buildReleaseRecordAddress(profile, version);
  publisher.tag = buildReleaseTag(profile, version);
  publisher.assetName = buildAssetName(profile, version);
  publisher.recentAddress = buildRecentReleasesAddress(profile);
  publisher.tagPrefix = std::string(profile.tagPrefix);
  publisher.userAgent = std::string("tollivane-updater/") + kUpdaterVersion;
  // The player's proxy is read once for the run: the API's answers about a missing version go
  // the same way as the download.
  if (!settings.proxies) settings.proxies = ProxyRoutes::fromSystem();
  const TransferResult result = runTransfer(std::move(handle), address, target, settings);
  if (result.status != TransferStatus::kDownloaded) {
    // A version that does not exist: the ones that do are asked for, to be named.
    const std::vector<std::string> versions =
        isMissingVersion(result) ? askRecentVersions(seams.makeTransfer(), settings)
                                 : std::vector<std::string>{};
    out << describeFailure(result, target, versions);
    return false;
  }
  reportDownloaded(out, progress ? &*progress : nullptr, result);
  return true;
}

}  // namespace

std::string readVersionText(std::istream& in) {
  // The programs adopt the user's locale for the C runtime only; which characters end the word
  // must not depend on it.
  const std::locale& classic = std::locale::classic();
  const auto isSpace = [&classic](std::istream::int_type c) {
    return std::isspace(std::istream::traits_type::to_char_type(c), classic);
  };
  constexpr auto kEnd = std::istream::traits_type::eof();
  std::string word;
  std::istream::int_type next = in.peek();
  while (next != kEnd && isSpace(next)) {
    in.get();
    next = in.peek();
  }
  while (next != kEnd && !isSpace(next) && word.size() <= kMaxVersionLength) {
    word += static_cast<char>(in.get());
    next = in.peek();
  }
  return word;
}

bool runUpdate(const EditionProfile& profile, DialogueSeams& seams) {
  std::ostream& out = seams.out;
  out << profile.title << '\n'
      << texts::kCredit << texts::kBackendPrefix << kHost << '\n'
      << texts::kPrompt << std::flush;

  const std::string version = readVersionText(seams.in);
  std::optional<WindowProgress> window;
  if (seams.window.signs != nullptr) {
    window.emplace(seams.window, fileNameOf(std::string(profile.targetPath)));
  }
  bool downloaded = false;
  if (version.size() > kMaxVersionLength) {
    out << texts::kVersionTooLong;
  } else {
    downloaded = fetchBuild(profile, version, seams, window ? &*window : nullptr);
  }
  out << std::flush;
  // A failure stays on the taskbar while the player reads about it.
  if (window) window->finish(downloaded);
  seams.waitForKey();
  out << std::flush;
  if (window) window->end();
  return downloaded;
}

}  // namespace tollivane
