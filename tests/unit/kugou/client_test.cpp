// Session cells, slots and time functions of the client.
#include "kugou/client.h"

#include <gtest/gtest.h>

#include "integration/kugou/client_fixture.h"

namespace melvo::kugou {
namespace {

// Logged out is not all empty texts: the user id is "0" and a missing fingerprint reads as "-".
// Code that looks for an empty text there would miss both.
TEST(Client, StartsLoggedOutWithoutFingerprint) {
  auto client = test::make_test_client("http://127.0.0.1:9");
  auto c = client->read_credentials();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.userid, "0");
  EXPECT_EQ(c.t1, "");
  EXPECT_EQ(client->read_dfid(), "-");
  client->set_dfid("abc");
  EXPECT_EQ(client->read_dfid(), "abc");
  EXPECT_EQ(client->mid(), test::kTestMid);
}

// The t1 argument has three meanings, tried in turn: a text replaces the stored value, nullopt
// keeps it, and an empty text clears it.
TEST(Client, SetSessionRules) {
  auto client = test::make_test_client("http://127.0.0.1:9");
  client->set_session("tok", "", std::string("t1"));
  EXPECT_EQ(client->read_credentials().userid, "0");  // empty user id stores "0"
  client->set_verify_auth("auth");
  client->set_session("tok2", "7", std::nullopt);
  auto c = client->read_credentials();
  EXPECT_EQ(c.token, "tok2");
  EXPECT_EQ(c.userid, "7");
  EXPECT_EQ(c.t1, "t1");                 // t1 not given: kept
  EXPECT_EQ(client->verify_auth(), "");  // emptied by every set_session
  client->set_session("tok3", "7", std::string());
  EXPECT_EQ(client->read_credentials().t1, "");  // given empty: emptied
}

// A session is known by its generation, which set_session changes. Work started under one login
// passes the number it read at its start, so a late expiry or reply cannot act on the login that
// followed.
TEST(Client, ExpiryActsOnlyOnTheSessionItWasMeantFor) {
  auto client = test::make_test_client("http://127.0.0.1:9");
  client->set_session("old", "1", std::string("t"));
  auto before = client->read_session().generation;
  client->set_session("new", "2", std::string("t2"));  // a fresh login meanwhile
  EXPECT_FALSE(client->expire_session(before));
  EXPECT_EQ(client->read_credentials().token, "new");

  auto now = client->read_session().generation;
  client->cache_store("k", 1, before, 1);  // a reply of the old session is not kept
  EXPECT_EQ(client->cache_size(), 0u);
  client->cache_store("k", 1, now, 1);
  EXPECT_EQ(client->cache_size(), 1u);

  // Expiring the current generation puts the credentials back to their logged-out values and
  // empties the cache with them.
  EXPECT_TRUE(client->expire_session(now));
  auto c = client->read_credentials();
  EXPECT_EQ(c.token, "");
  EXPECT_EQ(c.userid, "0");
  EXPECT_EQ(c.t1, "");
  EXPECT_EQ(client->cache_size(), 0u);
  // Logged out already: nothing to expire.
  EXPECT_FALSE(client->expire_session(client->read_session().generation));
}

TEST(Client, ClearingTheCacheKeepsTheSession) {
  auto client = test::make_test_client("http://127.0.0.1:9");
  client->set_session("token", "7", std::nullopt);
  auto now = client->read_session().generation;
  client->cache_store("a", 1, now, 10);
  client->cache_store("b", 2, now, 20);
  client->clear_cache();
  EXPECT_EQ(client->cache_size(), 0u);
  EXPECT_EQ(client->cache_bytes(), 0u);
  EXPECT_FALSE(client->cache_lookup("a").has_value());
  EXPECT_EQ(client->read_credentials().token, "token");
  // Replies are kept again afterwards.
  client->cache_store("a", 1, now, 10);
  // The store above used the generation read before clear_cache, so clearing does not start a new
  // one; otherwise this reply would have been dropped as stale.
  EXPECT_EQ(client->cache_lookup("a"), 1);
}

TEST(Client, SlotsHandOverTheirValues) {
  auto client = test::make_test_client("http://127.0.0.1:9");
  runtime::CancellationToken first, second;
  // The first swap finds the slot empty. The second one returns the token it displaced, and
  // same_as confirms that it is that very token and not merely an equal state.
  EXPECT_FALSE(client->swap_search_cancel(first));
  auto previous = client->swap_search_cancel(second);
  ASSERT_TRUE(previous);
  EXPECT_TRUE(previous->same_as(first));

  EXPECT_FALSE(client->take_notice());
  client->set_notice("a");
  client->set_notice("b");  // a newer message replaces an unread one
  EXPECT_EQ(client->take_notice(), "b");
  // Taking the notice empties the slot, so a message is handed out once.
  EXPECT_FALSE(client->take_notice());
}

TEST(Client, TimeFunctionsAgree) {
  for (int tries = 0; tries < 100; ++tries) {
    auto secs = unix_time_secs();
    auto millis = unix_time_millis();
    // The milliseconds are read between two reads of the seconds. If those two agree, the middle
    // read fell in the same second and the division below must match exactly.
    if (unix_time_secs() != secs) continue;  // a second boundary fell between the reads
    EXPECT_EQ(millis / 1000, secs);
    EXPECT_GT(secs, 1'600'000'000);
    return;
  }
  FAIL() << "no two reads within one second";
}

// The whole text must be digits, with one leading plus allowed; anything else gives 0, so a bad id
// cannot be told from "0". The largest 64-bit value is read in full, and one more gives 0 instead
// of wrapping round.
TEST(Session, UserIdNumber) {
  const struct {
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {"123", 123},
      {"+42", 42},
      {"0", 0},
      {"", 0},
      {"+", 0},
      {"-5", 0},
      {"12a", 0},
      {" 1", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(user_id_number(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace melvo::kugou
