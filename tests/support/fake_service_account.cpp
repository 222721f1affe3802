/*
 * Serves device registration, QR, phone and password login, token refresh, profile and VIP routes
 * on a FakeService, checking that each request has the expected parameters, headers and encrypted
 * fields. The handlers share one state object, and all but the picture route hold its mutex for
 * their whole run. A failed check goes into a list of problems and is answered as an error, so a
 * test can read what was wrong. Every kind of login gets its token from one sign-in helper, and
 * later requests are matched to a user by that token.
 */
#include "support/fake_service_account.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "support/fake_service_search.h"
#include "support/fake_service_signing.h"

namespace melvo::test {

namespace {

using nlohmann::json;

// The fake's own copies of the service's login keys and fixed values.
constexpr std::string_view kP3Key = "c24f74ca2820225badc01946dba4fdf7";
// The keys are used as their 32 characters, not as the 16 bytes the hex digits would give, so
// fake_aes_cbc takes AES-256 for them.
constexpr std::string_view kT1Key = "5e4ef500e9597fe004bd09a46d8add98";
constexpr std::string_view kT2Key = "fd14b35e3f81af3817a20ae7adae7020";
constexpr std::string_view kT2Constant = "0f607264fc6318a92b9e13c65db7cd3c";
// Compared as text with the t3 member and not decoded here.
constexpr std::string_view kT3 = "MCwwLDAsMCwwLDAsMCwwLDA=";
// Compared with the decoded qrcode_txt parameter as a whole, closing "&" included.
constexpr std::string_view kQrPage =
    "https://h5.kugou.com/apps/loginQRCode/html/index.html?appid=3116&";
constexpr std::string_view kVipSourceId = "90139";

// Gives -1 for anything but a hex digit, which callers with unchecked input must test for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "4a6F" gives the two bytes "Jo". An odd length or a foreign character gives nothing, while an
// empty text gives an empty string.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Accepts one letter case only, because the routes differ in the case they expect; `digits` counts
// characters, so 256 means 128 bytes.
bool is_hex_of(std::string_view text, std::size_t digits, bool upper) {
  if (text.size() != digits) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
  });
}

// Decrypts a login field with one of the fixed keys (IV: the key's second half).
std::optional<std::string> open_field(std::string_view hex, std::string_view key) {
  // A missing field ends as nullopt as well: it decodes to no bytes, and decryption fails without
  // a full padded block.
  auto bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  return fake_aes_cbc(false, *bytes, key, key.substr(16));
}

// The mid of a guid: MD5 as a 128-bit big-endian number, in decimal.
std::string mid_of(std::string_view guid) {
  unsigned __int128 value = 0;
  // 32 hex digits of 4 bits fill the 128 bits exactly, so nothing overflows.
  for (char c : fake_md5_hex(guid)) value = value * 16 + static_cast<unsigned>(hex_value(c));
  std::string out;
  // Digits come out lowest first and are reversed at the end: 255 is collected as "552". Running
  // the body at least once gives "0" for zero.
  do {
    out += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value > 0);
  return std::string(out.rbegin(), out.rend());
}

// Needs whole groups of four characters, with padding included and no line breaks. For "TQ==" the
// values 19 and 16 make twelve bits; the upper eight are 77, the letter M, and the other four are
// dropped.
std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding may begin only in the last two places.
      if (i + 2 < text.size()) return std::nullopt;
      break;
    }
    auto at = kAlphabet.find(text[i]);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    // Without another separator `at` is npos, and substr cuts the oversized length down to the end
    // of the text. Empty parts are kept: "a||b" gives three, so a count of parts is a strict
    // check.
    out.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A grey PNG of `size` x `size` pixels drawn from a pattern of modules, like a QR code.
std::string fake_png(std::string_view seed, int modules = 25, int scale = 4) {
  const int size = modules * scale;
  // Two digests give 64 hex digits to draw from. The same seed draws the same picture, so a test
  // can rely on the bytes.
  const std::string bits = fake_md5_hex(seed) + fake_md5_hex(std::string(seed) + "#");
  auto dark = [&](int mx, int my) {
    auto finder = [](int x, int y) {
      // Distance from the centre of a 7 by 7 corner mark: 3 is the dark outer ring, 2 the light
      // gap, and 0 and 1 the dark 3 by 3 middle.
      int d = std::max(std::abs(x - 3), std::abs(y - 3));
      return d == 3 || d <= 1;
    };
    if (mx < 7 && my < 7) return finder(mx, my);
    if (mx >= modules - 7 && my < 7) return finder(mx - (modules - 7), my);
    if (mx < 7 && my >= modules - 7) return finder(mx, my - (modules - 7));
    int n = (mx * 31 + my * 17) % static_cast<int>(bits.size());
    return (hex_value(bits[static_cast<std::size_t>(n)]) + mx + my) % 3 == 0;
  };
  std::string raw;
  for (int y = 0; y < size; ++y) {
    // PNG wants a filter byte before each row, so a picture of 100 by 100 pixels has 100 * 101 raw
    // bytes.
    raw += '\0';  // filter: none
    for (int x = 0; x < size; ++x) raw += dark(x / scale, y / scale) ? '\x10' : '\xff';
  }
  // compressBound gives the worst case; compress then writes the true size back, and the string is
  // cut to it.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  auto be32 = [](std::uint32_t v) {
    std::string s(4, '\0');
    // PNG numbers have the high byte first: 100 becomes 00 00 00 64 in hex.
    for (int i = 0; i < 4; ++i)
      s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  auto chunk = [&](std::string_view type, std::string_view data) {
    // The checksum covers the type and the data but not the length, and the length counts the data
    // alone.
    std::string body = std::string(type) + std::string(data);
    auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  std::string header =
      be32(static_cast<std::uint32_t>(size)) + be32(static_cast<std::uint32_t>(size));
  // The explicit length is needed because the literal holds zero bytes, where a plain conversion
  // would stop. With width and height the header comes to 13 bytes.
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

json error_reply(std::string_view text, int code = 400) {
  return json{{"status", 0}, {"error_code", code}, {"error", std::string(text)}};
}

// A missing member and one of another type both give the fallback. The default of -1 lets a caller
// test for a missing time with `< 0`.
std::int64_t int_member(const json& body, const char* key, std::int64_t fallback = -1) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

std::string text_member(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Ids of up to 18 digits become numbers; 19 digits may exceed 64 bits, so those stay text, as do
// ids with other characters. Leading zeros are lost in the number.
json id_value(const std::string& userid) {
  bool digits = !userid.empty() && std::all_of(userid.begin(), userid.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
  if (digits && userid.size() < 19) return json(std::stoll(userid));
  return json(userid);
}

}  // namespace

std::string fake_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a plain char above 0x7f may be negative and would index outside the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Takes a key of 16 or 32 bytes and an IV of 16, and gives nullopt for other sizes. OpenSSL's
// default padding is on: encrypting 16 bytes gives 32, and decryption fails when the padding does
// not come out right, as it mostly does with a wrong key.
std::optional<std::string> fake_aes_cbc(bool encrypt, std::string_view data, std::string_view key,
                                        std::string_view iv) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!cipher || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // Padding can add up to one block to the input, so the buffer starts larger and is cut to the
  // written size.
  std::string out(data.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n1, bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// What the routes remember between requests. The helpers below do not lock: the handler calling
// them already holds the mutex, and taking it again would deadlock.
struct FakeAccountRoutes::State {
  mutable std::mutex mutex;  // guards everything below
  FakeAccount login_account;
  // The status for each poll of a QR key in turn; the last one repeats.
  std::vector<int> qr_script{1, 2, 4};
  // Numbers QR keys and tokens from one counter, so no two of them are alike.
  int issued = 0;
  std::map<std::string, std::size_t> qr_polls;             // by key: polls answered so far
  // Entries are not removed, so an older token still names its user after a newer login.
  std::map<std::string, std::string> token_owner;          // every token issued, to its user id
  std::map<std::string, std::string> t1_of_token;          // the t1 issued with a token
  std::map<std::string, std::string> last_token, last_t1;  // by user id
  std::map<std::string, std::string> nicknames;            // by user id
  std::set<std::string> vip_users;
  std::optional<std::string> register_body;
  std::optional<json> claim_reply;
  std::vector<std::string> problems;

  // Records a failed check; the caller answers with error_reply(what).
  json problem(std::string what) {
    problems.push_back(what);
    return error_reply("fake: " + what);
  }

  // A fresh session for `account`: the `data` of a login reply.
  json sign_in(const FakeAccount& account, const std::string& host) {
    // The count comes first in the token, so a second login of the same user gets a different one.
    ++issued;
    std::string token = "tok" + std::to_string(issued) + fake_md5_hex(account.userid).substr(0, 12);
    token_owner[token] = account.userid;
    last_token[account.userid] = token;
    // Kept for the profile and refresh routes, which know only the user id.
    nicknames[account.userid] = account.nickname;
    json data = {{"token", token},
                 {"userid", id_value(account.userid)},
                 {"nickname", account.nickname},
                 {"pic", "http://" + host + "/gateway/fake/avatar.png?u=" + account.userid}};
    // Without it the reply has no t1 member, and the t1 remembered for the user stays as it was.
    if (account.with_t1) {
      std::string t1 = "t1-" + std::to_string(issued) + "-" + account.userid;
      t1_of_token[token] = t1;
      last_t1[account.userid] = t1;
      data["t1"] = t1;
    }
    return data;
  }

  // A login that signs in the login account.
  json login_reply(const FakeRequest& req) {
    // The picture link is built on the Host header, so it leads back to the address the client
    // reached the fake by.
    return {{"status", 1}, {"error_code", 0}, {"data", sign_in(login_account, req.header("Host"))}};
  }

  // The user a request's session names. A token the fake issued must name its own user; one it
  // never issued (a session stored before the fake started, as tests and demos write them) is
  // taken as the user's own.
  std::optional<std::string> session_user(const FakeRequest& req) const {
    const std::string token = req.param("token"), userid = req.param("userid");
    if (token.empty() || userid.empty()) return std::nullopt;
    auto it = token_owner.find(token);
    if (it != token_owner.end() && it->second != userid) return std::nullopt;
    return userid;
  }

  // Checks the fields the three encrypted requests share; gives the problem or "".
  std::string check_login_fields(const FakeRequest& req, const json& body, bool pk_upper,
                                 std::string_view t1_prefix) const {
    // The checks run in order and the first failure is the one reported. The time read here is
    // compared again inside t1 and t2, which ties those encrypted fields to this very body.
    const std::int64_t ms = int_member(body, "clienttime_ms");
    if (ms < 0) return "clienttime_ms missing";
    if (text_member(body, "dev") != "Melvo") return "dev";
    if (int_member(body, "plat") != 1) return "plat";
    const std::string params = text_member(body, "params");
    // Checked for its shape only: 32 hex digits are one block of 16 bytes. The content is not
    // decrypted.
    if (params.empty() || params.size() % 32 != 0 || !hex_decode(params)) return "params";
    if (!is_hex_of(text_member(body, "pk"), 256, pk_upper)) return "pk";
    auto t1 = open_field(text_member(body, "t1"), kT1Key);
    // The plain text is the prefix, a bar and the time, such as "t1-3-42|1700000000000" for a
    // refresh by user 42 whose t1 was issued third.
    if (!t1 || *t1 != std::string(t1_prefix) + "|" + std::to_string(ms)) return "t1";
    auto t2 = open_field(text_member(body, "t2"), kT2Key);
    if (!t2) return "t2";
    auto parts = split(*t2, '|');
    // The first part is a guid whose mid must equal the mid header, so the header and the
    // encrypted field have to describe the same device. The count is tested first, which makes the
    // indexing valid.
    if (parts.size() != 5 || mid_of(parts[0]) != req.header("mid") || parts[1] != kT2Constant ||
        parts[2].size() != 17 || parts[3] != "Melvo" || parts[4] != std::to_string(ms))
      return "t2 parts";
    return "";
  }
};

FakeAccountRoutes::FakeAccountRoutes(FakeService& fake) : state_(std::make_shared<State>()) {
  // A local copy for the lambdas to capture. Capturing the member would capture `this`, which may
  // be gone while the routes still run.
  auto state = state_;

  fake.route("POST", "riskservice", "/risk/v3/r_register_dev", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    if (req.param("part") != "1" || req.param("platid") != "1")
      return FakeReply::json(state->problem("register params"));
    if (!is_hex_of(req.param("p"), 256, false))
      return FakeReply::json(state->problem("register p"));
    auto profile = base64_decode(req.body);
    // The body must be base64 of at least one whole 16-byte cipher block; the fake does not
    // decrypt it.
    if (!profile || profile->empty() || profile->size() % 16 != 0)
      return FakeReply::json(state->problem("register body"));
    // A reply set by the test comes after the checks, so a malformed request is still reported.
    if (state->register_body) return FakeReply::text(*state->register_body, "application/json");
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", {{"dfid", kFakeDfid}}}});
  });

  fake.route("GET", "qrlogin", "/v2/qrcode", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    // This request and the status poll carry different appid values, and each route insists on its
    // own.
    if (req.param("appid") != "1001" || req.param("type") != "1" || req.param("plat") != "4" ||
        req.param("srcappid") != "2919" || req.param("qrcode_txt") != kQrPage)
      return FakeReply::json(state->problem("qrcode params"));
    std::string key =
        "qr" + std::to_string(++state->issued) + fake_md5_hex(req.raw_query).substr(0, 16);
    // Registers the key; the status route knows only the keys entered here.
    state->qr_polls[key] = 0;
    return FakeReply::json(
        {{"status", 1},
         {"error_code", 0},
         {"data", {{"qrcode", key}, {"qrcode_img", fake_base64(fake_png(key))}}}});
  });

  fake.route("GET", "qrlogin", "/v2/get_userinfo_qrcode", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    if (req.param("plat") != "4" || req.param("appid") != "3116" ||
        req.param("srcappid") != "2919" || req.param("dev") != "Melvo")
      return FakeReply::json(state->problem("qr status params"));
    // A key the fake did not issue is answered with status 0 and not listed as a problem.
    auto poll = state->qr_polls.find(req.param("qrcode"));
    if (poll == state->qr_polls.end())
      return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", {{"status", 0}}}});
    const auto& script = state->qr_script;
    // With the script 1, 2, 4 the first poll gets 1, the second 2, and the third and later ones 4.
    // The test for an empty script comes first because size() - 1 would wrap.
    int status = script.empty() ? 1 : script[std::min(poll->second, script.size() - 1)];
    ++poll->second;
    json data = {{"status", status}};
    if (status == 2) data["nickname"] = state->login_account.nickname;
    // Signing in replaces the whole data object, so the status is put back afterwards. Each
    // further poll that gets 4 signs in again and issues another token.
    if (status == 4) {
      data = state->sign_in(state->login_account, req.header("Host"));
      data["status"] = 4;
    }
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
  });

  fake.route("POST", "login", "/v7/send_mobile_code", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    auto body = json::parse(req.body, nullptr, false);
    // is_object() has to come first, since a body that failed to parse has no members to look at.
    if (!body.is_object() || req.header("x-router") != "login.user.kugou.com" ||
        int_member(body, "businessid") != 5 || int_member(body, "plat") != 3 ||
        text_member(body, "mobile").empty())
      return FakeReply::json(state->problem("sms body"));
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", "验证码已发送"}});
  });

  fake.route("POST", "loginretry", "/v7/login_by_verifycode", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return FakeReply::json(state->problem("phone body"));
    if (req.header("support-calm") != "1" ||
        req.header("User-Agent") != "Android16-1070-11440-130-0-LOGIN-wifi")
      return FakeReply::json(state->problem("phone headers"));
    // Phone and password logins send pk in upper case and have no earlier t1 to prove; the refresh
    // route below differs in both.
    if (auto bad = state->check_login_fields(req, body, true, ""); !bad.empty())
      return FakeReply::json(state->problem("phone " + bad));
    const std::string ms = std::to_string(int_member(body, "clienttime_ms"));
    // The key is computed again from the body's own time, so one made for another moment does not
    // match.
    if (text_member(body, "key") !=
            fake_md5_hex("3116" + std::string(kFakeSignSalt) + "11440" + ms) ||
        text_member(body, "gitversion") != "5f0b7c4" || int_member(body, "support_multi") != 1 ||
        text_member(body, "dfid").empty())
      return FakeReply::json(state->problem("phone key or members"));
    const std::string mobile = text_member(body, "mobile");
    // A number of 11 or more characters must carry the five stars of its mask; shorter ones pass
    // as they are.
    if (mobile.find("*****") == std::string::npos && mobile.size() >= 11)
      return FakeReply::json(state->problem("phone number unmasked"));
    return FakeReply::json(state->login_reply(req));
  });

  fake.route("POST", "gateway", "/v9/login_by_pwd", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return FakeReply::json(state->problem("password body"));
    if (req.header("x-router") != "login.user.kugou.com")
      return FakeReply::json(state->problem("password x-router"));
    // The problem text gets the route's name in front, so a shared check still shows which login
    // failed.
    if (auto bad = state->check_login_fields(req, body, true, ""); !bad.empty())
      return FakeReply::json(state->problem("password " + bad));
    if (text_member(body, "t3") != kT3 || int_member(body, "support_multi") != 1 ||
        text_member(body, "username").empty())
      return FakeReply::json(state->problem("password members"));
    return FakeReply::json(state->login_reply(req));
  });

  fake.route("POST", "login", "/v5/login_by_token", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || req.header("x-router") != "login.user.kugou.com")
      return FakeReply::json(state->problem("refresh body or x-router"));
    auto p3 = json::parse(open_field(text_member(body, "p3"), kP3Key).value_or(""), nullptr, false);
    if (!p3.is_object()) return FakeReply::json(state->problem("refresh p3"));
    // The token inside the encrypted p3 decides whose session this is; the plain userid member is
    // only compared with that user later.
    const std::string token = text_member(p3, "token");
    auto owner = state->token_owner.find(token);
    // A token the fake never issued cannot be refreshed, but it is not expired either: the
    // stored session stays in force.
    if (owner == state->token_owner.end())
      return FakeReply::json({{"status", 0}, {"error_code", 0}, {"error", "fake: 未签发的 token"}});
    const std::string userid = owner->second;
    auto t1 = state->t1_of_token.find(token);
    std::string t1_prefix = t1 == state->t1_of_token.end() ? "" : t1->second;
    // pk is in lower case here, and t1 must begin with the t1 issued along with the token being
    // refreshed.
    if (auto bad = state->check_login_fields(req, body, false, t1_prefix); !bad.empty())
      return FakeReply::json(state->problem("refresh " + bad));
    // p3 holds the same time in whole seconds: 1700000000123 ms must appear there as 1700000000.
    if (int_member(p3, "clienttime") != int_member(body, "clienttime_ms") / 1000 ||
        text_member(body, "t3") != kT3 || text_member(body, "userid") != userid ||
        text_member(body, "dfid").empty())
      return FakeReply::json(state->problem("refresh members"));
    // The false keeps sign_in from making a new t1. The old one is filed under the new token
    // below, so the next refresh with that token finds the prefix to check.
    FakeAccount account{userid, state->nicknames[userid], false};
    json data = state->sign_in(account, req.header("Host"));
    // The refreshed session keeps its t1.
    if (t1 != state->t1_of_token.end()) state->t1_of_token[data["token"]] = t1_prefix;
    return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", data}});
  });

  fake.route("POST", "gateway", "/v3/get_my_info", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    auto body = json::parse(req.body, nullptr, false);
    if (req.header("x-router") != "usercenter.kugou.com" || req.param("plat") != "1" ||
        !body.is_object() || !is_hex_of(text_member(body, "p"), 256, true) ||
        int_member(body, "usertype") != 1 || int_member(body, "visit_time") < 0)
      return FakeReply::json(state->problem("profile request"));
    auto user = state->session_user(req);
    // Not being signed in is an ordinary answer and not a malformed request, so it is not listed
    // as a problem. The claim route does the same.
    if (!user) return FakeReply::json({{"status", 0}, {"error_code", 20018}, {"error", "未登录"}});
    // Both sides are compared as id_value writes them. An id that stays text cannot match, because
    // the body's userid is read as an integer.
    if (json(int_member(body, "userid")) != id_value(*user))
      return FakeReply::json(state->problem("profile userid"));
    return FakeReply::json(
        {{"status", 1},
         {"error_code", 0},
         {"data", {{"userid", id_value(*user)}, {"nickname", state->nicknames[*user]}}}});
  });

  fake.route(
      "POST", "gateway", "/youth/v1/recharge/receive_vip_listen_song",
      [state](const FakeRequest& req) {
        std::lock_guard lock(state->mutex);
        const std::string day = req.param("receive_day");
        // The length is tested before the dashes at index 4 and 7 are read. The other characters
        // are not checked.
        if (req.param("source_id") != kVipSourceId || day.size() != 10 || day[4] != '-' ||
            day[7] != '-' || req.header("content-type") != "application/x-www-form-urlencoded")
          return FakeReply::json(state->problem("claim request"));
        // A reply set by the test skips the session check and does not make the user a VIP.
        if (state->claim_reply) return FakeReply::json(*state->claim_reply);
        auto user = state->session_user(req);
        if (!user)
          return FakeReply::json({{"status", 0}, {"error_code", 20018}, {"error_msg", "请先登录"}});
        // The VIP detail route reads this set, so a claim shows there from the next request on.
        state->vip_users.insert(*user);
        return FakeReply::json(
            {{"status", 1}, {"error_code", 0}, {"data", {{"receive_day", day}}}});
      });

  fake.route("POST", "gateway", "/youth/v1/listen_song/upgrade_vip_reward",
             [state](const FakeRequest& req) {
               std::lock_guard lock(state->mutex);
               // Checks the request and answers success, but changes nothing in the state.
               if (req.param("ad_type") != "1" || req.param("kugouid").empty())
                 return FakeReply::json(state->problem("upgrade request"));
               return FakeReply::json({{"status", 1}, {"error_code", 0}, {"data", json::object()}});
             });

  fake.route("GET", "vip", "/v1/get_union_vip", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    if (req.param("busi_type") != "concept") return FakeReply::json(state->problem("vip detail"));
    auto user = state->session_user(req);
    // A request without a usable session is answered as not VIP instead of with an error.
    int vip = user && state->vip_users.count(*user) ? 1 : 0;
    return FakeReply::json({{"status", 1},
                            {"error_code", 0},
                            {"data",
                             {{"is_vip", vip},
                              {"vip_type", vip ? 1 : 0},
                              {"busi_vip", {{{"busi_type", "concept"}, {"is_vip", vip}}}}}}});
  });

  // The one route here that is not signed, and it takes no lock: the picture depends only on the
  // `u` parameter. 20 modules of 5 pixels make it 100 pixels wide.
  fake.route(
      "GET", "gateway", "/fake/avatar.png",
      [](const FakeRequest& req) {
        return FakeReply::text(fake_png("avatar" + req.param("u"), 20, 5), "image/png");
      },
      FakeRouteOptions{FakeSign::none});
}

void FakeAccountRoutes::set_login_account(FakeAccount account) {
  std::lock_guard lock(state_->mutex);
  // Counts for logins from now on; sessions already issued keep their user.
  state_->login_account = std::move(account);
}

void FakeAccountRoutes::set_qr_script(std::vector<int> statuses) {
  std::lock_guard lock(state_->mutex);
  // Poll counts are kept, so a key already polled twice goes on with the third entry of the new
  // script.
  state_->qr_script = std::move(statuses);
}

void FakeAccountRoutes::set_register_reply(std::optional<std::string> body) {
  std::lock_guard lock(state_->mutex);
  // nullopt brings the built-in reply back; set_claim_reply works the same way.
  state_->register_body = std::move(body);
}

void FakeAccountRoutes::set_claim_reply(std::optional<json> reply) {
  std::lock_guard lock(state_->mutex);
  state_->claim_reply = std::move(reply);
}

// Gives the token of the latest sign-in or refresh, or an empty string for a user who has had
// neither.
std::string FakeAccountRoutes::token_of(const std::string& userid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->last_token.find(userid);
  return it == state_->last_token.end() ? std::string() : it->second;
}

// A refresh does not change this value, because the new token carries the old t1 on.
std::string FakeAccountRoutes::t1_of(const std::string& userid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->last_t1.find(userid);
  return it == state_->last_t1.end() ? std::string() : it->second;
}

std::vector<std::string> FakeAccountRoutes::problems() const {
  std::lock_guard lock(state_->mutex);
  // A copy, so the caller can read it while the server goes on adding to the list.
  return state_->problems;
}

void add_account_routes(FakeService& fake) {
  // The object ends with this function, but the handlers hold the state themselves and go on
  // working. A caller who needs the setters or problems() has to keep a FakeAccountRoutes of its
  // own.
  FakeAccountRoutes routes(fake);
}

}  // namespace melvo::test
