#include "util/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "util/text.h"

namespace melvo::util {

namespace {

bool local_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return in(0x00000000, 8)      // "this" network, 0.0.0.0
         || in(0x0A000000, 8)   // private
         || in(0x64400000, 10)  // shared address space
         || in(0x7F000000, 8)   // loopback
         || in(0xA9FE0000, 16)  // link-local
         || in(0xAC100000, 12)  // private
         || in(0xC0000000, 24)  // protocol assignments
         || in(0xC0A80000, 16)  // private
         || in(0xC6120000, 15)  // benchmarking
         || in(0xE0000000, 4)   // multicast
         || in(0xF0000000, 4);  // reserved and broadcast
}

bool local_v6(const in6_addr& addr) {
  const unsigned char* b = addr.s6_addr;
  static const unsigned char kZero[16] = {};
  auto embedded_v4 = [&] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
           (std::uint32_t{b[14]} << 8) | b[15];
  };
  // ::, ::1 and the old IPv4-compatible form ::a.b.c.d.
  if (std::memcmp(b, kZero, 12) == 0) return true;
  // IPv4-mapped ::ffff:a.b.c.d and the NAT64 prefix 64:ff9b::/96 carry an IPv4 address.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0)
    return local_v4(embedded_v4());
  if ((b[0] & 0xfe) == 0xfc) return true;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // site-local fec0::/10
  if (b[0] == 0xff) return true;                           // multicast
  return false;
}

}  // namespace

bool names_local_host(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://"))
    rest = url.substr(7);
  else if (url.starts_with("https://"))
    rest = url.substr(8);
  else
    return true;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return true;
    host = authority.substr(1, close - 1);
    in6_addr v6{};
    std::string text(host);
    return inet_pton(AF_INET6, text.c_str(), &v6) != 1 || local_v6(v6);
  }
  host = authority.substr(0, authority.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);  // "localhost." and "127.0.0.1." resolve too
  if (host.empty() || host.find('%') != std::string_view::npos) return true;
  std::string lower = to_lower_ascii(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // inet_aton reads every form the resolver takes for an address: 127.1, 0x7f.1, 017700000001.
  in_addr v4{};
  if (inet_aton(lower.c_str(), &v4) == 1) return local_v4(ntohl(v4.s_addr));
  return false;
}

}  // namespace melvo::util
