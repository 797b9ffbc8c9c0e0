#include "updater/download/request_options.h"

#include <algorithm>

namespace tollivane::download {
namespace {

// Sets options on one easy handle and keeps the first that libcurl refused.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// The logins that a proxy asking for the Windows login is offered: the current user's own,
// through the system's security support, as browsers give it. None without that support, and
// libcurl's default stays.
unsigned long systemLogins() {
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  if ((version->features & CURL_VERSION_SSPI) == 0) return 0;
  unsigned long methods = 0;
  if ((version->features & CURL_VERSION_SPNEGO) != 0) methods |= CURLAUTH_NEGOTIATE;
  if ((version->features & CURL_VERSION_NTLM) != 0) methods |= CURLAUTH_NTLM;
  return methods;
}

// The proxy of a request to `address`. The proxy's own answers are kept from the answer's head
// ("200 Connection established" is not the file's answer). Each request is given the proxy its
// host was decided to go through, or none, so that libcurl never reads the environment itself; a
// login the proxy setting carries goes apart from the address, so that none of libcurl's words
// can quote it, and a proxy from Windows' settings is offered the user's own Windows login.
void setProxy(Options& options, const std::string& address, const TransferSettings& settings) {
  options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  ProxyRouter* router = settings.proxies.get();
  if (router == nullptr || !router->setsEachRequest()) return;
  const ProxyRoute& route = router->routeTo(address);
  // An empty proxy is libcurl's word for a direct connection. The settings' own bypass list has
  // decided already: no_proxy, which libcurl would apply to this proxy too, is not asked again.
  options.set(CURLOPT_PROXY, route.proxy.c_str());
  options.set(CURLOPT_NOPROXY, "");
  options.set(CURLOPT_PROXYUSERNAME, route.user.empty() ? nullptr : route.user.c_str());
  options.set(CURLOPT_PROXYPASSWORD, route.password.empty() ? nullptr : route.password.c_str());
  const unsigned long logins = systemLogins();
  if (route.proxy.empty() || !route.user.empty() || logins == 0 ||
      route.use.source != ProxySource::kWindowsSettings) {
    return;
  }
  options.set(CURLOPT_PROXYAUTH, logins);
  options.set(CURLOPT_PROXYUSERPWD, ":");
}

// What every request shares: redirections are followed, a bounded number of times and only to
// https, as the address itself must be; certificates are always verified (secureChannelOptions),
// the host's and an https:// proxy's, against the settings' bundle when one is given; the player's
// proxy is followed; the answer goes where `sink` says.
void setShared(Options& options, const std::string& address, const AnswerSink& sink,
               const TransferSettings& settings) {
  options.set(CURLOPT_URL, address.c_str());
  setProxy(options, address, settings);
  options.set(CURLOPT_FOLLOWLOCATION, 1L);
  options.set(CURLOPT_MAXREDIRS, kMaxRedirections);
  options.set(CURLOPT_PROTOCOLS_STR, "https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  for (const NumberOption& option : secureChannelOptions(kThisSystem)) {
    options.set(option.option, option.value);
  }
  if (!settings.caBundle.empty()) {
    options.set(CURLOPT_CAINFO, settings.caBundle.c_str());
    options.set(CURLOPT_PROXY_CAINFO, settings.caBundle.c_str());
  }
  options.set(CURLOPT_WRITEFUNCTION, sink.body);
  options.set(CURLOPT_WRITEDATA, sink.bodyData);
  if (sink.head != nullptr) {
    options.set(CURLOPT_HEADERFUNCTION, sink.head);
    options.set(CURLOPT_HEADERDATA, sink.headData);
  }
  if (sink.errorBuffer != nullptr) options.set(CURLOPT_ERRORBUFFER, sink.errorBuffer);
}

}  // namespace

std::vector<NumberOption> secureChannelOptions(System system) {
  std::vector<NumberOption> options = {
      {CURLOPT_SSL_VERIFYPEER, 1L},
      {CURLOPT_SSL_VERIFYHOST, 2L},
      {CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
      {CURLOPT_PROXY_SSL_VERIFYHOST, 2L},
  };
  if (system == System::kWindows) {
    // Schannel otherwise refuses every certificate whose revocation servers cannot be reached
    // (CRYPT_E_NO_REVOCATION_CHECK, CRYPT_E_REVOCATION_OFFLINE): behind a proxy that lets only the
    // download's hosts through, on a school's network, before the network is fully up.
    options.push_back({CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)});
    options.push_back(
        {CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)});
  }
  return options;
}

CURLcode setFileRequestOptions(CURL* easy, const FileRequest& request,
                               const TransferSettings& settings) {
  Options options(easy);
  setShared(options, *request.address, request.sink, settings);
  // An error page is not a build: an answer of 400 or above fails without writing its body.
  options.set(CURLOPT_FAILONERROR, 1L);
  // Parallel parts need connections of their own, and one large file gains nothing from HTTP/2's
  // streams; HTTP/1.1 also spares a copy of every byte.
  options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The set-up covers a proxy's tunnel too: a CONNECT that is never answered is given up as soon
  // as a host that cannot be reached, not after the stall limit.
  options.set(CURLOPT_CONNECTTIMEOUT, std::min(settings.connectSeconds, settings.stallSeconds));
  options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.set(CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
  if (!request.range.empty()) options.set(CURLOPT_RANGE, request.range.c_str());
  if (request.headers != nullptr) options.set(CURLOPT_HTTPHEADER, request.headers);
  if (!request.followRedirections) options.set(CURLOPT_FOLLOWLOCATION, 0L);
  return options.code();
}

CURLcode setHopOptions(CURL* easy, const std::string& address, const TransferSettings& settings) {
  Options options(easy);
  options.set(CURLOPT_URL, address.c_str());
  setProxy(options, address, settings);
  return options.code();
}

CURLcode setApiRequestOptions(CURL* easy, const ApiRequest& request,
                              const TransferSettings& settings) {
  Options options(easy);
  setShared(options, *request.address, request.sink, settings);
  options.set(CURLOPT_HTTPHEADER, request.headers);
  options.set(CURLOPT_USERAGENT, settings.publisher.userAgent.c_str());
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.publisher.limit.count()));
  return options.code();
}

curl_slist* makeApiHeaders() {
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/vnd.github+json");
  if (list == nullptr) return nullptr;
  curl_slist* longer = curl_slist_append(list, "X-GitHub-Api-Version: 2022-11-28");
  if (longer == nullptr) curl_slist_free_all(list);
  return longer;
}

}  // namespace tollivane::download
