#pragma once
// The fake service's account routes: device registration, the QR code and its polled status, the
// SMS code, the phone and password logins, the token refresh, the profile, the VIP reward claim
// and its upgrade, and the VIP detail. Tests and tools/fake_service share them.
//
// The fake checks what it can read with its own copies of the service's keys: `t1`, `t2` and `p3`
// are decrypted and compared with the request's time, the device's mid and the session they
// name; `pk`, `p` and `params` are RSA-wrapped and only checked for their form. What fails a check
// is listed in problems() and answered with an error reply, so the test sees it either way. The
// logins and the registration answer in plain JSON (the fake cannot read the random key they
// would be encrypted with).
//
// Accounts: every login signs in the login account (set_login_account); each login and refresh
// issues a fresh token (and t1), which the fake remembers, so the refresh, profile and claim routes
// know whose token they are given. A token it never issued (a session a test stored before the
// fake started) passes as its user's own, but its refresh fails without expiring it. A claim
// without a token is refused as an expired login would be. A QR key polls through the QR script
// (1 -> 2 -> 4 by default, the last one repeated); an unknown key is expired (0).
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

inline constexpr std::string_view kFakeDfid = "fakedfid0001a9c3";

struct FakeAccount {
  std::string userid = "10001";  // all digits: sent as a JSON number
  std::string nickname = "林间听众";
  bool with_t1 = true;  // the login reply carries a t1
};

// AES-CBC with PKCS#7 padding under a key of 16 or 32 bytes, as the service does it; nothing on a
// bad key, IV or padding.
std::optional<std::string> fake_aes_cbc(bool encrypt, std::string_view data, std::string_view key,
                                        std::string_view iv);

// Two lower-case hex digits per byte.
std::string fake_hex(std::string_view bytes);

class FakeAccountRoutes {
 public:
  // Adds every route above; the routes keep their state alive after this object goes.
  explicit FakeAccountRoutes(FakeService& fake);

  void set_login_account(FakeAccount account);
  void set_qr_script(std::vector<int> statuses);
  // The registration's reply in place of {"status":1,"data":{"dfid":kFakeDfid}}; the body as sent.
  void set_register_reply(std::optional<std::string> body);
  // The claim's reply in place of a granted claim; nullopt grants again.
  void set_claim_reply(std::optional<nlohmann::json> reply);

  // The token (and t1) last issued to `userid`; "" when none.
  std::string token_of(const std::string& userid) const;
  std::string t1_of(const std::string& userid) const;
  // What the fake found wrong in the requests it was sent, in order.
  std::vector<std::string> problems() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// For tools/fake_service.
void add_account_routes(FakeService& fake);

}  // namespace melvo::test
