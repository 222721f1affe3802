/*
 * Keeps the state a client shares between threads: the credentials, a device identifier, a
 * verification value, the current search's cancellation token, a one-time notice and a reply
 * cache, each changing piece under its own mutex. A generation counter ties work to the session it
 * began under: replacing or expiring the session raises it and then empties the verification value
 * and the cache, and callers pass back the number they read. The free functions derive and check
 * identifiers and convert numbers and times.
 */
#include "kugou/client.h"

#include <chrono>
#include <limits>

#include "kugou/crypto.h"

namespace melvo::kugou {

namespace {

// A User-Agent passed in wins over the service config's. The explicit length 3 keeps the NUL among
// the characters searched for; a plain literal would stop before it.
HttpSettings effective_http_settings(HttpSettings http, const ServiceConfig& config) {
  if (http.user_agent.empty()) http.user_agent = config.user_agent;
  // A User-Agent that could break the request head is no User-Agent at all.
  if (http.user_agent.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return HttpSettings{};
  return http;
}

}  // namespace

// http_ is built from config_, so config_ must be declared before it in the class: members are
// initialised in declaration order.
KugouClient::KugouClient(Parts parts)
    : identity_(std::move(parts.identity)),
      config_(std::move(parts.config)),
      http_(std::make_shared<HttpClient>(effective_http_settings(std::move(parts.http), config_))),
      clock_(parts.clock ? std::move(parts.clock) : runtime::real_clock()),
      // The process-wide source lives for the whole run; the pointer does not own it.
      random_(parts.random ? std::move(parts.random)
                           : std::shared_ptr<RandomSource>(&system_random(), [](RandomSource*) {})),
      dfid_(std::move(parts.dfid)) {}

void KugouClient::set_session(std::string token, std::string userid,
                              std::optional<std::string> t1) {
  // No t1 keeps the stored one; an empty string clears it.
  const bool keep_t1 = !t1.has_value();
  replace_session(std::nullopt, Credentials{std::move(token), std::move(userid), t1.value_or("")},
                  keep_t1);
}

bool KugouClient::set_session_if(std::uint64_t generation, std::string token, std::string userid,
                                 std::optional<std::string> t1) {
  const bool keep_t1 = !t1.has_value();
  return replace_session(
      generation, Credentials{std::move(token), std::move(userid), t1.value_or("")}, keep_t1);
}

bool KugouClient::replace_session(std::optional<std::uint64_t> expected, Credentials next,
                                  bool keep_t1) {
  {
    std::lock_guard lock(session_mutex_);
    // Compared under the lock that also guards the replacement, so no other change fits in
    // between. A caller that read generation 7 gets false once it is 8, and nothing is touched.
    if (expected && generation_.load() != *expected) return false;
    session_.token = std::move(next.token);
    session_.userid = next.userid.empty() ? "0" : std::move(next.userid);
    if (!keep_t1) session_.t1 = std::move(next.t1);
    generation_.fetch_add(1);
  }
  drop_session_dependents();
  return true;
}

Credentials KugouClient::read_credentials() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

// One lock covers both, so the number belongs to these credentials and can be handed to
// set_session_if, expire_session or cache_store.
SessionSnapshot KugouClient::read_session() const {
  std::lock_guard lock(session_mutex_);
  return SessionSnapshot{session_, generation_.load()};
}

bool KugouClient::expire_session(std::uint64_t generation) {
  {
    std::lock_guard lock(session_mutex_);
    // Of several callers reporting the same generation only the first succeeds: it moves the
    // number on, and the rest get false.
    if (generation_.load() != generation || session_.token.empty()) return false;
    session_ = Credentials{"", "0", ""};
    generation_.fetch_add(1);
  }
  drop_session_dependents();
  return true;
}

// Call after generation_ has moved and with session_mutex_ released. The two locks here are taken
// in turn, not nested.
void KugouClient::drop_session_dependents() {
  {
    std::lock_guard lock(verify_auth_mutex_);
    verify_auth_.clear();
  }
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

std::string KugouClient::read_dfid() const {
  std::lock_guard lock(dfid_mutex_);
  return dfid_.empty() ? "-" : dfid_;
}

void KugouClient::set_dfid(std::string dfid) {
  std::lock_guard lock(dfid_mutex_);
  dfid_ = std::move(dfid);
}

std::string KugouClient::verify_auth() const {
  std::lock_guard lock(verify_auth_mutex_);
  return verify_auth_;
}

void KugouClient::set_verify_auth(std::string auth) {
  std::lock_guard lock(verify_auth_mutex_);
  verify_auth_ = std::move(auth);
}

std::optional<runtime::CancellationToken> KugouClient::swap_search_cancel(
    std::optional<runtime::CancellationToken> token) {
  std::lock_guard lock(search_mutex_);
  std::swap(search_cancel_, token);
  return token;
}

void KugouClient::set_notice(std::string text) {
  std::lock_guard lock(notice_mutex_);
  notice_ = std::move(text);
}

std::optional<std::string> KugouClient::take_notice() {
  std::lock_guard lock(notice_mutex_);
  return std::exchange(notice_, std::nullopt);
}

std::optional<nlohmann::json> KugouClient::cache_lookup(const std::string& key) {
  std::lock_guard lock(cache_mutex_);
  return cache_.get(key);
}

void KugouClient::cache_store(const std::string& key, const nlohmann::json& value,
                              std::uint64_t generation, std::size_t bytes) {
  std::lock_guard lock(cache_mutex_);
  // set_session moves the generation before it empties the cache, so a reply of an old session
  // either fails this check or is stored in time to be emptied.
  if (generation_.load() != generation) return;
  cache_.put(key, value, bytes);
}

std::size_t KugouClient::cache_size() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

void KugouClient::clear_cache() {
  std::lock_guard lock(cache_mutex_);
  cache_.clear();
}

std::size_t KugouClient::cache_bytes() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.bytes();
}

// Reads the 32 hex digits of the MD5 as one number, which exactly fits 128 bits, and writes it in
// decimal. Digits come out lowest first, hence the reversal: hex 1f is 31, collected as "13".
std::string derive_mid(std::string_view guid) {
  std::string hex = md5_hex(guid);
  unsigned __int128 value = 0;
  for (char ch : hex) {
    int digit = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10 : -1;
    if (digit < 0) return "0";
    value = value * 16 + static_cast<unsigned>(digit);
  }
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

std::string generate_guid() {
  return format_uuid(random_uuid_bytes());
}

std::string generate_device_mac() {
  auto bytes = random_uuid_bytes();
  // Clearing the lowest bit marks the address as unicast, not multicast: 0x5B becomes 0x5A.
  bytes[0] = static_cast<std::uint8_t>(bytes[0] & 0xFE);
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ':';
    out += hex_encode_lower(std::string_view(reinterpret_cast<const char*>(&bytes[i]), 1));
  }
  return out;
}

bool is_usable_dfid(std::string_view dfid) {
  if (dfid.empty()) return false;
  // Unsigned, so bytes from 0x80 up are not taken for negative values below 0x20 and pass.
  for (unsigned char c : dfid) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == ';') return false;
  }
  return true;
}

std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap around. At 1844674407370955161 a next digit 5
    // still gives the maximum, while 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Text that is no number gives 0, the same as the "0" stored for an empty userid.
std::uint64_t user_id_number(std::string_view userid) {
  return unsigned_number(userid).value_or(0);
}

std::int64_t unix_time_millis(const runtime::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t unix_time_secs(const runtime::Clock& clock) {
  return unix_time_millis(clock) / 1000;
}

std::int64_t unix_time_millis() {
  return unix_time_millis(*runtime::real_clock());
}

std::int64_t unix_time_secs() {
  return unix_time_secs(*runtime::real_clock());
}

}  // namespace melvo::kugou
