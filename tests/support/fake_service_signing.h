#pragma once
// The fake service's own check of what the client signs: its own copies of the salts, its own
// MD5, its own form decoding. Nothing here comes from src/kugou, so a slip there shows up as a
// mismatch here, as it would at the real service.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace melvo::test {

inline constexpr std::string_view kFakeSignSalt = "LnT6xpN3khm36zse0QzvmgTZ3waWdRSA";
inline constexpr std::string_view kFakeQrSignSalt = "NVPh5oo715z5DIWAeQlhMDsWXXQV4hwt";
inline constexpr std::string_view kFakeKeySalt = "185672dd44712f60bb1736df5a377e82";

std::string fake_md5_hex(std::string_view bytes);

// "+" is a space, "%XX" a byte; a malformed escape is kept as it stands.
std::string form_decode(std::string_view text);
// "a=1&b=2" into decoded pairs, in the order sent.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// MD5(salt + "k=v" of every parameter but `signature`, in key order + body + salt).
std::string expected_signature(const std::map<std::string, std::string>& params,
                               std::string_view body, std::string_view salt);
// MD5(hash + key salt + appid (or "3116") + mid + userid (or "0")).
std::string expected_request_key(const std::map<std::string, std::string>& params,
                                 std::string_view mid);

}  // namespace melvo::test
