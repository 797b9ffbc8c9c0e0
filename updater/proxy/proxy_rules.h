// The rules by which an address is sent through a proxy or not, as the player's system writes
// them down: Windows' proxy lists and bypass lists, and libcurl's no_proxy convention. Pure
// functions of their inputs, so that they are tested without a network or Windows.
#pragma once

#include <string>
#include <string_view>

namespace tollivane::proxy {

// The host name of `address` ("https://github.com/x" gives "github.com"), in lower case; empty
// when `address` cannot be read.
std::string hostOf(const std::string& address);

// The proxy that Windows' proxy list `list` names for addresses of `scheme`: an entry
// "<scheme>=host:port" wins over one for every scheme ("host:port"); entries are separated by ';'
// or white space, as the settings dialog, proxy tools and automatic configuration write them.
// Entries for other schemes (http=, socks=) are not used. Empty when the list names none.
std::string pickFromWindowsList(std::string_view list, std::string_view scheme);

// Whether Windows' bypass list `list` ("<local>;*.example.com;10.*") sends `host` direct:
// "<local>" covers names without a dot; other entries are matched whole, without regard to case,
// '*' standing for any run of characters; a scheme in front of an entry is ignored.
bool bypassedByWindowsList(std::string_view list, std::string_view host);

// Whether libcurl's no_proxy value `list` sends `host` direct: "*" covers every host; an entry
// covers the host of that name and every name that ends in "." and the entry, a leading dot
// ignored; entries are separated by commas or white space, case is ignored.
bool bypassedByNoProxy(std::string_view list, std::string_view host);

// The proxy `proxy` ("http://user:secret@host:3128", "host:8080", "[::1]:3128") as the player
// is told of it: host and port only, never a user name or password. The port is libcurl's
// default for the proxy's scheme when none is written (1080; 443 for https). Empty when `proxy`
// cannot be read.
std::string shownAddress(const std::string& proxy);

// The password that `proxy` carries, "" when it carries none: it must never reach the player.
std::string passwordOf(const std::string& proxy);

}  // namespace tollivane::proxy
