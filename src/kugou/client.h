#pragma once
// The music service client room. KugouClient is the one object through which the program talks to
// the service: the installation's device identity, the shared HTTP client, the response cache, the
// login session, the track-URL authorisation and two slots (the search in flight, a notice for the
// user). Start-up builds it once (build_client) and everything else shares it.
//
// Requests are described by KugouRequest and sent by send_request / request_json (request.h,
// reply.h); the crypto the service requires is in crypto.h. Every operation blocks the calling
// worker thread; each mutable cell has its own lock, held only to copy a value in or out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kugou/crypto.h"
#include "kugou/http_client.h"
#include "kugou/response_cache.h"
#include "kugou/service_config.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"

namespace melvo::storage {
class Database;
}

namespace melvo::kugou {

// Fixed for the life of the installation's settings.
struct DeviceIdentity {
  std::string guid;        // version-4 UUID, hyphenated lower case (setting `guid`)
  std::string mid;         // decimal form of MD5(guid) read as a 128-bit big-endian number
  std::string device_mac;  // six bytes, first one even, "3a:1f:00:c2:9b:47" (setting `device_mac`)
};

// The running login session. Printing it is not offered: token and t1 are secrets.
struct Credentials {
  std::string token;   // empty when logged out
  std::string userid;  // "0" when logged out
  std::string t1;
};

// An unsigned 64-bit decimal as the service's ids are written: an optional "+", then one or more
// ASCII digits and nothing else, within 64 bits. Nothing for any other text (empty, a lone sign,
// a "-", a blank, another character, an overflow).
std::optional<std::uint64_t> unsigned_number(std::string_view text);

// The session's user id as the service's number (unsigned_number); 0 for anything else.
std::uint64_t user_id_number(std::string_view userid);

// True for a device fingerprint that can go into a parameter, a header and the cookie as it is:
// not empty, and no control character, blank or ";" (which would end the header or add cookie
// members of its own).
bool is_usable_dfid(std::string_view dfid);

// The credentials a request was built with and the session generation they belong to; every
// set_session moves the generation on.
struct SessionSnapshot {
  Credentials credentials;
  std::uint64_t generation = 0;
};

class KugouClient {
 public:
  struct Parts {
    DeviceIdentity identity;
    std::string dfid;  // stored fingerprint, or empty
    ServiceConfig config = ServiceConfig::defaults();
    HttpSettings http;  // left at its defaults, the User-Agent comes from the configuration
    std::shared_ptr<runtime::Clock> clock;  // back-off waits; the real clock when null
    // Random key texts and padding of the encrypted requests; the system's source when null.
    std::shared_ptr<RandomSource> random;
  };
  explicit KugouClient(Parts parts);
  KugouClient(const KugouClient&) = delete;
  KugouClient& operator=(const KugouClient&) = delete;

  // Fixed at construction; read without a lock.
  const std::string& guid() const { return identity_.guid; }
  const std::string& mid() const { return identity_.mid; }
  const std::string& device_mac() const { return identity_.device_mac; }
  const ServiceConfig& config() const { return config_; }
  HttpClient& http() const { return *http_; }
  runtime::Clock& clock() const { return *clock_; }
  RandomSource& random() const { return *random_; }

  // Replaces the session and drops what depended on the old one (verify_auth, the response
  // cache). An empty userid becomes "0"; t1 keeps its value when not given.
  void set_session(std::string token, std::string userid, std::optional<std::string> t1);
  // set_session, but only while the session is still the one of `generation`; true when it set
  // it. A refresh that began under one session never overwrites a login finished meanwhile.
  bool set_session_if(std::uint64_t generation, std::string token, std::string userid,
                      std::optional<std::string> t1);
  Credentials read_credentials() const;
  SessionSnapshot read_session() const;
  std::uint64_t session_generation() const { return generation_.load(); }
  // Clears the session as an expired login does (empty token and t1, userid "0"), but only when
  // the session is still the one of `generation` and logged in. True when it cleared it.
  bool expire_session(std::uint64_t generation);

  // Held while a sign-in, the start-up refresh or logout writes the account to the settings and
  // sets the session, so that the two always name the same account. Never held across a request.
  [[nodiscard]] std::unique_lock<std::mutex> lock_account() {
    return std::unique_lock(account_mutex_);
  }

  // The stored fingerprint, or "-" while none is known.
  std::string read_dfid() const;
  void set_dfid(std::string dfid);

  std::string verify_auth() const;
  void set_verify_auth(std::string auth);

  // The search in flight: stores `token` and gives back the one it replaces.
  std::optional<runtime::CancellationToken> swap_search_cancel(
      std::optional<runtime::CancellationToken> token);

  // One pending message for the user; a newer one replaces an unread older one.
  void set_notice(std::string text);
  std::optional<std::string> take_notice();

  // Response cache (request_json). A reply is stored only while the session is still the one of
  // `generation`, so no reply fetched under one login is served under the next; `bytes` is the
  // length of the body it was parsed from.
  std::optional<nlohmann::json> cache_lookup(const std::string& key);
  void cache_store(const std::string& key, const nlohmann::json& value, std::uint64_t generation,
                   std::size_t bytes);
  std::size_t cache_size() const;
  std::size_t cache_bytes() const;
  // Forgets every stored reply (the page that asked for them is gone). Any thread.
  void clear_cache();

 private:
  const DeviceIdentity identity_;
  const ServiceConfig config_;
  const std::shared_ptr<HttpClient> http_;
  const std::shared_ptr<runtime::Clock> clock_;
  const std::shared_ptr<RandomSource> random_;

  // Each cell its own lock; no two are held at once except the cache lock with an atomic read,
  // and the account lock, which is taken first and may be held while the others are taken.
  std::mutex account_mutex_;

  mutable std::mutex cache_mutex_;
  ResponseCache cache_;

  mutable std::mutex dfid_mutex_;
  std::string dfid_;

  // Guarded by session_mutex_; generation_ moves before the cache is emptied.
  mutable std::mutex session_mutex_;
  Credentials session_{"", "0", ""};
  std::atomic<std::uint64_t> generation_{0};
  // Replaces the session when `expected` is nullopt or the generation; emptying what depended on
  // it. False when the generation had moved on.
  bool replace_session(std::optional<std::uint64_t> expected, Credentials next, bool keep_t1);
  // Empties verify_auth and the response cache after the session changed.
  void drop_session_dependents();

  mutable std::mutex verify_auth_mutex_;
  std::string verify_auth_;

  mutable std::mutex search_mutex_;
  std::optional<runtime::CancellationToken> search_cancel_;

  mutable std::mutex notice_mutex_;
  std::optional<std::string> notice_;
};

// The MD5 of `guid` as a 128-bit big-endian number, in decimal.
std::string derive_mid(std::string_view guid);
// A fresh version-4 UUID text.
std::string generate_guid();
// Six bytes of a fresh UUID with bit 0 of the first cleared, as lower-case hex pairs joined by ":".
std::string generate_device_mac();

// Start-up step 6: reads the identity from the settings (creating and storing `guid` and
// `device_mac` on the first start), reads `dfid` (one that is not usable counts as none, so the
// device is registered again), and builds the client. Never fails: settings that
// cannot be read count as absent, and failures to store are ignored.
struct BuiltClient {
  std::shared_ptr<KugouClient> client;
  std::string dfid;  // as read from the settings, for the setup step; empty when none
};
BuiltClient build_client(storage::Database& db, ServiceConfig config);

// Wall-clock time since 1970-01-01 UTC; 0 before it.
std::int64_t unix_time_millis();
std::int64_t unix_time_secs();
// The same from a clock's wall time, so tests can set the date.
std::int64_t unix_time_millis(const runtime::Clock& clock);
std::int64_t unix_time_secs(const runtime::Clock& clock);

}  // namespace melvo::kugou
