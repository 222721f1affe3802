/*
 * Works out the MD5 values a correctly signed request should carry, for comparison with what the
 * client sent. parse_query splits a query and decodes both halves of each pair; the two expected_
 * functions take parameters as a map and hash them with the salts.
 */
#include "support/fake_service_signing.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace melvo::test {

std::string fake_md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Without a digest no comparison would mean anything, so the process stops here.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string form_decode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The output is not scanned again, so it stays a
      // plus and does not become a space.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its name or
    // value.
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(pair), "");
    else
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::string expected_signature(const std::map<std::string, std::string>& params,
                               std::string_view body, std::string_view salt) {
  std::string text(salt);
  // The map supplies the key order, and nothing separates the pairs: b=2 and a=1 are hashed as
  // "a=1b=2".
  for (const auto& [k, v] : params) {
    if (k == "signature") continue;
    text += k + "=" + v;
  }
  text += body;
  text += salt;
  return fake_md5_hex(text);
}

std::string expected_request_key(const std::map<std::string, std::string>& params,
                                 std::string_view mid) {
  auto get = [&](const char* k) {
    auto it = params.find(k);
    return it == params.end() ? std::string() : it->second;
  };
  // The default appid applies only when the parameter is absent, and an empty one stays empty;
  // userid falls back to "0" in both cases.
  std::string appid = params.contains("appid") ? get("appid") : "3116";
  std::string userid = get("userid").empty() ? "0" : get("userid");
  return fake_md5_hex(get("hash") + std::string(kFakeKeySalt) + appid + std::string(mid) + userid);
}

}  // namespace melvo::test
