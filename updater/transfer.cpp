#include "updater/transfer.h"

#include <cerrno>
#include <optional>

#include "updater/download/download.h"
#include "updater/download/release_api.h"
#include "updater/paths.h"
#include "updater/platform/installed_file.h"
#include "updater/platform/part_file.h"
#include "updater/proxy/proxy_routes.h"

namespace tollivane {
namespace {

TransferResult localFailure(TransferStatus status, int systemError) {
  TransferResult result;
  result.status = status;
  result.systemError = systemError;
  return result;
}

// `settings` with the player's proxy, as the system says it now, unless the caller chose the
// routes.
TransferSettings withPlayersProxy(const TransferSettings& settings) {
  TransferSettings withProxies = settings;
  if (!withProxies.proxies) withProxies.proxies = ProxyRoutes::fromSystem();
  return withProxies;
}

}  // namespace

TransferHandle createTransfer() { return TransferHandle(curl_easy_init()); }

TransferResult runTransfer(TransferHandle handle, const std::string& address,
                           const std::string& targetPath, const TransferSettings& settings) {
  // A missing folder is the player's setup, not a download problem: nothing is sent or created.
  if (!platform::folderExists(folderOf(targetPath))) {
    return localFailure(TransferStatus::kFolderMissing, ENOENT);
  }
  // A link is followed: the file behind it is updated and the link stays.
  std::string target;
  const platform::TargetKind kind = platform::inspectTarget(targetPath, target);
  switch (kind) {
    case platform::TargetKind::kFolder:
      return localFailure(TransferStatus::kTargetIsFolder, EISDIR);
    case platform::TargetKind::kDanglingLink:
      return localFailure(TransferStatus::kDanglingLink, ENOENT);
    case platform::TargetKind::kAbsent:
    case platform::TargetKind::kFile:
      break;
  }
  // A proxy setting that cannot be read is a mistake to mend: nothing is sent, nothing is created.
  const TransferSettings withProxies = withPlayersProxy(settings);
  if (std::optional<TransferResult> fault = withProxies.proxies->settingFault()) return *fault;
  platform::removeStalePartFiles(target);
  platform::PartFile file;
  if (const int error = file.create(target)) {
    return localFailure(TransferStatus::kWriteFailed, error);
  }
  // The installed build, only ever read, may give the new one what they share; where there is
  // none, the other edition's build may. A file that cannot be opened gives nothing, and the build
  // is downloaded whole.
  platform::InstalledFile installed;
  if (kind == platform::TargetKind::kFile) installed.open(target);
  if (kind == platform::TargetKind::kAbsent && !settings.seedPath.empty()) {
    installed.open(settings.seedPath);
  }
  download::Seed seed;
  seed.file = installed.isOpen() ? &installed : nullptr;
  seed.isTarget = kind == platform::TargetKind::kFile;

  TransferResult result = download::fetch(handle.get(), address, file, withProxies, seed);
  handle.reset();
  // A file that has an open handle cannot be replaced on Windows, even one shared for deletion.
  installed.close();
  if (settings.progress != nullptr) settings.progress->onFinished();
  if (result.status != TransferStatus::kDownloaded || result.alreadyInstalled) return result;
  // Only a file that is wholly on the disk, and checked, may take the target's place.
  const auto toldOfHold = [&settings] {
    if (settings.retries != nullptr) settings.retries->onTargetHeld();
  };
  if (const int error = file.commit(target, settings.hold, toldOfHold)) {
    return localFailure(TransferStatus::kWriteFailed, error);
  }
  return result;
}

std::vector<std::string> askRecentVersions(TransferHandle handle,
                                           const TransferSettings& settings) {
  if (!handle) return {};
  return download::askRecentVersions(handle.get(), withPlayersProxy(settings));
}

}  // namespace tollivane
