#pragma once
// Whether a URL handed to us from outside (a stream, a cover) points at this machine or a private
// network, where it could reach services that trust their neighbours (a router's page, a local
// daemon). Only the literal host is judged: names are left to the resolver.
#include <string_view>

namespace melvo::util {

// True for an http(s) URL whose host is "localhost" (or a name under it), a loopback,
// unspecified, private, shared, link-local, multicast or reserved address in any spelling the
// resolver accepts (127.1, 0x7f.0.0.1, 2130706433, [::1], [::ffff:10.0.0.1], ...), or a host that
// cannot be read (empty, percent-encoded, an unparsable bracket). False for public addresses and
// for names.
bool names_local_host(std::string_view url);

}  // namespace melvo::util
