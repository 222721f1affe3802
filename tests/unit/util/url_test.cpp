/*
 * Checks which URLs are treated as pointing at this machine or a private network, whatever way the
 * address is written. A URL whose host cannot be worked out, or whose scheme is not accepted, also
 * counts as local, so true means "do not fetch".
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace melvo::util {
namespace {

TEST(NamesLocalHost, LocalAddressesInEverySpellingAreCaught) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"https://webfs.kugou.com/a.mp3?x=1", false},
      {"http://8.8.8.8/a.mp3", false},
      {"http://[2001:db8::1]/a.mp3", false},
      {"http://127.0.0.1:8080/a.mp3", true},
      {"http://127.1/", true},
      {"http://0x7f.0.0.1/", true},
      {"http://2130706433/", true},  // 127.0.0.1 as one number
      {"http://0177.0.0.1/", true},
      {"http://0.0.0.0:9/", true},
      {"http://localhost:631/", true},
      {"http://LOCALHOST./", true},
      {"http://printer.localhost/", true},
      {"http://10.1.2.3/", true},
      {"http://172.16.0.1/", true},
      {"http://172.32.0.1/", false},
      {"http://192.168.1.1/admin", true},
      {"http://169.254.169.254/latest/meta-data", true},
      {"http://100.64.0.1/", true},
      {"http://224.0.0.1/", true},
      {"http://255.255.255.255/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://evil.com@127.0.0.1/", true},
      {"http://127.0.0.1@evil.com/", false},  // the host is evil.com
      {"http://[::1]:8080/", true},
      {"http://[::]/", true},
      {"http://[::ffff:192.168.0.1]/", true},
      {"http://[::ffff:8.8.8.8]/", false},
      {"http://[fe80::1]/", true},
      {"http://[fd00::1]/", true},
      {"http://[fe80::1%25eth0]/", true},  // a zone cannot be read: refused
      {"http://[::1/", true},
      {"http://%31%32%37.0.0.1/", true},
      {"http:///a.mp3", true},
      {"http://127.0.0.1\\@evil.com/", true},
      {"ftp://8.8.8.8/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_local_host(c.url), c.local) << c.url;
}

}  // namespace
}  // namespace melvo::util
