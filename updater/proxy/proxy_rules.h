// The rules by which an address is sent through a proxy or not, as the player's system writes
// them down: Windows' proxy lists and bypass lists, libcurl's no_proxy convention, and a proxy
// address read as libcurl reads it. Pure functions of their inputs, so that they are tested
// without a network or Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/proxy_route.h"

namespace tollivane::proxy {

// The host name of `address` ("https://github.com/x" gives "github.com"), in lower case; empty
// when `address` cannot be read.
std::string hostOf(const std::string& address);

// The proxy that Windows' proxy list `list` names for addresses of `scheme`: an entry
// "<scheme>=host:port" wins over one for every scheme ("host:port"); entries are separated by ';'
// or white space, as the settings dialog, proxy tools and automatic configuration write them.
// Entries for other schemes (http=, socks=) are not used. Empty when the list names none.
std::string pickFromWindowsList(std::string_view list, std::string_view scheme);

// The proxies that a configuration script's answer `list` ("a:3199;b:3128", as Windows hands it
// over) names for addresses of `scheme`, in the order they are to be tried: entries for that
// scheme or for every scheme. An entry "DIRECT" is a direct connection, given as "", and ends the
// list, since nothing after it is ever needed.
std::vector<std::string> choicesFromWindowsList(std::string_view list, std::string_view scheme);

// Whether Windows' bypass list `list` ("<local>;*.example.com;10.*") sends `host` direct:
// "<local>" covers names without a dot; other entries are matched whole, without regard to case,
// '*' standing for any run of characters; a scheme in front of an entry is ignored.
bool bypassedByWindowsList(std::string_view list, std::string_view host);

// Whether the no_proxy value `list` sends `host` direct, exactly as the libcurl we link (7.88)
// decides it: "*" covers every host only as the whole value; entries are separated by commas,
// blanks or both; a host name is covered by an entry of that name or of a domain it ends in (a
// leading and a trailing dot of the entry ignored, case ignored); an IPv4 address by an entry of
// that address or a network that holds it ("10.0.0.0/8"). An IPv6 address is compared as a name.
bool bypassedByNoProxy(std::string_view list, std::string_view host);

// The no_proxy value libcurl reads from the environment, given the values of no_proxy and
// NO_PROXY (null when not set): the first that is set and not empty.
std::string noProxyValue(const char* lowerCase, const char* upperCase);

// A proxy setting read as libcurl reads one, taken apart so that no user name or password ever
// reaches libcurl's address or the player's texts.
struct ProxySetting {
  bool readable = false;
  // Why it cannot be read, in words that never quote the setting itself.
  std::string problem;
  // For libcurl: the address with neither user nor password ("http://proxy.corp:3128/"), a
  // scheme added where none was written.
  std::string address;
  // host:port as the player is told it, libcurl's default port where none was written (1080; 443
  // for https); empty when no host can be found in the setting.
  std::string shown;
  ProxyKind kind = ProxyKind::kHttp;
  // The login the setting carries, percent-decoded as libcurl decodes it; empty: none.
  std::string user;
  std::string password;
  // Every form in which the password may appear in a text (as written, decoded), never shown.
  std::vector<std::string> secrets;
};

// `text` read as libcurl reads a proxy: a scheme of http, https, socks4, socks4a, socks5 or
// socks5h (socks is socks4; none written is http, or whatever libcurl guesses from the host name),
// a host, a port from 0 to 65535. Anything else cannot be read; libcurl would refuse it too.
ProxySetting readProxySetting(const std::string& text);

// An entry of a Windows proxy list ("proxy.corp:8080", "[::1]:3128", "http://proxy.corp") as a
// proxy setting: http where no scheme is written, and port 80, Windows' own default for a proxy,
// where no port is.
std::string fromWindowsEntry(const std::string& entry);

// The password that `proxy` carries, "" when it carries none: it must never reach the player.
std::string passwordOf(const std::string& proxy);
// The proxy `proxy` as the player is told of it: readProxySetting's `shown`.
std::string shownAddress(const std::string& proxy);

}  // namespace tollivane::proxy
