#include "updater/platform/system_proxy.h"

namespace tollivane::platform {

// The environment is the POSIX systems' proxy setting, and it is read with libcurl's rules.
std::unique_ptr<SystemProxySettings> readSystemProxySettings() { return nullptr; }

}  // namespace tollivane::platform
