#include "updater/platform/system_proxy.h"

namespace tollivane::platform {

// The environment is the POSIX systems' proxy setting, and libcurl reads it itself.
ProxyLookup systemProxyLookup() { return {}; }

}  // namespace tollivane::platform
