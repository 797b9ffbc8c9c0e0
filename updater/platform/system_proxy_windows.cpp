#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <optional>
#include <string>

#include "updater/platform/system_proxy.h"

namespace tollivane::platform {
namespace {

using GetIeProxyConfig = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);
using Open = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using GetProxyForUrl = BOOL(WINAPI*)(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*,
                                     WINHTTP_PROXY_INFO*);
using CloseInternetHandle = BOOL(WINAPI*)(HINTERNET);

std::string toUtf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

std::wstring toWide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), size);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

// Takes over a string WinHTTP allocated for the caller: its text, freed.
std::string takeString(wchar_t* text) {
  std::string result = toUtf8(text);
  if (text != nullptr) GlobalFree(text);
  return result;
}

// WinHTTP, loaded from System32 only: it is not one of the DLLs Windows always takes from there,
// so a plain LoadLibrary would look in the program's folder first, where anyone may put one.
// One owner for the module and the session; both go with the object.
class WinHttp final : public SystemProxySettings {
 public:
  WinHttp() {
    module_ = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) return;
    getIeProxyConfig_ = reinterpret_cast<GetIeProxyConfig>(
        reinterpret_cast<void*>(GetProcAddress(module_, "WinHttpGetIEProxyConfigForCurrentUser")));
    open_ = reinterpret_cast<Open>(reinterpret_cast<void*>(GetProcAddress(module_, "WinHttpOpen")));
    getProxyForUrl_ = reinterpret_cast<GetProxyForUrl>(
        reinterpret_cast<void*>(GetProcAddress(module_, "WinHttpGetProxyForUrl")));
    close_ = reinterpret_cast<CloseInternetHandle>(
        reinterpret_cast<void*>(GetProcAddress(module_, "WinHttpCloseHandle")));
  }
  ~WinHttp() override {
    if (session_ != nullptr) close_(session_);
    if (module_ != nullptr) FreeLibrary(module_);
  }
  WinHttp(const WinHttp&) = delete;
  WinHttp& operator=(const WinHttp&) = delete;

  // The current user's settings; false when they cannot be read.
  bool readSettings() {
    if (getIeProxyConfig_ == nullptr) return false;
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    if (!getIeProxyConfig_(&config)) return false;
    autoDetect_ = config.fAutoDetect != FALSE;
    configScript_ = toWide(takeString(config.lpszAutoConfigUrl));
    manual_ = takeString(config.lpszProxy);
    bypass_ = takeString(config.lpszProxyBypass);
    return true;
  }

  bool namesAProxy() const { return autoDetect_ || !configScript_.empty() || !manual_.empty(); }

  const std::string& manualProxies() const override { return manual_; }
  const std::string& manualBypass() const override { return bypass_; }

  std::optional<AutomaticAnswer> askAutomatic(const std::string& address) override {
    if (!autoDetect_ && configScript_.empty()) return std::nullopt;
    if (open_ == nullptr || getProxyForUrl_ == nullptr || close_ == nullptr) return std::nullopt;
    if (session_ == nullptr) {
      session_ = open_(L"tollivane-updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
      if (session_ == nullptr) return std::nullopt;
    }
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (autoDetect_) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!configScript_.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = configScript_.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info = {};
    const std::wstring url = toWide(address);
    if (!getProxyForUrl_(session_, url.c_str(), &options, &info)) {
      // Nothing was found where detection looked: the next host would find nothing either.
      if (GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED) autoDetect_ = false;
      return std::nullopt;
    }
    AutomaticAnswer answer;
    // A script's list of several proxies comes whole, in the order they are to be tried.
    answer.proxies = takeString(info.lpszProxy);
    answer.bypass = takeString(info.lpszProxyBypass);
    answer.direct = info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    return answer;
  }

 private:
  HMODULE module_ = nullptr;
  GetIeProxyConfig getIeProxyConfig_ = nullptr;
  Open open_ = nullptr;
  GetProxyForUrl getProxyForUrl_ = nullptr;
  CloseInternetHandle close_ = nullptr;
  HINTERNET session_ = nullptr;
  bool autoDetect_ = false;
  std::wstring configScript_;
  std::string manual_;
  std::string bypass_;
};

}  // namespace

std::unique_ptr<SystemProxySettings> readSystemProxySettings() {
  auto winHttp = std::make_unique<WinHttp>();
  if (!winHttp->readSettings() || !winHttp->namesAProxy()) return nullptr;
  return winHttp;
}

}  // namespace tollivane::platform
