// The account's rules that need no service: what a login reply stores, the masked number, the
// password digest, the claim rule and what a registration reply must hold.
#include <gtest/gtest.h>

#include "kugou/client.h"
#include "kugou/crypto.h"
#include "kugou/endpoints/device.h"
#include "kugou/endpoints/login.h"
#include "kugou/endpoints/vip.h"
#include "storage/database.h"
#include "storage/secret_protector.h"
#include "storage/settings.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;

// A fresh database in a folder of its own, made anew for each table case so that no case sees what
// another stored. dir is declared before db: members are destroyed in reverse order, so this
// handle on the database is dropped before the folder object goes.
struct Store {
  test::TempDir dir;
  std::shared_ptr<storage::Database> db;
  Store() {
    db = *storage::open_database(dir.path());
    // Set before a test writes its first protected value, since the token and t1 are stored and
    // read through the protected calls.
    storage::set_secret_protector(*db, std::make_shared<storage::FixedKeyProtector>());
  }
  // Reads the value as it lies in the table, without undoing the protection. That makes it fit for
  // plain entries such as user_id, and for checking that a secret's stored form differs from its
  // text.
  std::optional<std::string> raw(const char* key) { return storage::kv_get(*db, key); }
};

// A reply is stored when its token is a text that is not blank after trimming (the ideographic
// space counts as blank) and its user id, text or number, is present and not 0. The shown name is
// nickname, then username, then a default; a nickname of the wrong type goes straight to the
// default, even with a username beside it. A picture or t1 of the wrong type counts as not given.
TEST(StoreLoginReply, TheTableDecidesWhatIsStored) {
  const struct {
    const char* what;
    const char* data;
    bool stored;
    const char* userid;
    const char* nickname;
    const char* pic;
    std::optional<std::string> t1;
  } cases[] = {
      {"full reply", R"({"token":" tok ","userid":"42","nickname":"小明","pic":"p.png","t1":"T1"})",
       true, "42", "小明", "p.png", "T1"},
      {"blank token", R"({"token":" \u3000 ","userid":"42"})", false, "", "", "", std::nullopt},
      {"token not a text", R"({"token":5,"userid":"42"})", false, "", "", "", std::nullopt},
      {"no user id", R"({"token":"tok"})", false, "", "", "", std::nullopt},
      {"user id 0", R"({"token":"tok","userid":"0"})", false, "", "", "", std::nullopt},
      {"user id number 0", R"({"token":"tok","userid":0})", false, "", "", "", std::nullopt},
      {"numeric user id", R"({"token":"tok","userid":1234567})", true, "1234567", "澄籁用户", "",
       std::nullopt},
      {"username when no nickname", R"({"token":"tok","userid":"7","username":"u7"})", true, "7",
       "u7", "", std::nullopt},
      {"nickname before username", R"({"token":"tok","userid":"7","nickname":"n","username":"u"})",
       true, "7", "n", "", std::nullopt},
      {"nickname not a text", R"({"token":"tok","userid":"7","nickname":3,"username":"u"})", true,
       "7", "澄籁用户", "", std::nullopt},
      {"picture not a text", R"({"token":"tok","userid":"7","pic":null,"t1":9})", true, "7",
       "澄籁用户", "", std::nullopt},
      {"not an object", R"(["tok","42"])", false, "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store store;
    // An older t1 is put in first, so a case can tell a replaced value from a kept one.
    ASSERT_TRUE(storage::kv_set_protected(*store.db, "user_t1", "old-t1"));
    auto session = store_login_reply(*store.db, json::parse(c.data));
    // Has to be an ASSERT: the lines below dereference the session, which is empty for a refused
    // reply.
    ASSERT_EQ(session.has_value(), c.stored);
    if (!c.stored) {
      // A refused reply must write neither half of the login, so a token never stands without its
      // user id.
      EXPECT_FALSE(store.raw("user_token"));
      EXPECT_FALSE(store.raw("user_id"));
      continue;
    }
    EXPECT_EQ(session->userid, c.userid);
    // The session carries the t1 of the reply alone, so it is empty when the reply had none, even
    // though the store still holds the old one.
    EXPECT_EQ(session->t1, c.t1);
    EXPECT_EQ(storage::kv_get_protected(*store.db, "user_token"), session->token);
    EXPECT_EQ(store.raw("user_id"), c.userid);
    EXPECT_EQ(store.raw("user_nickname"), c.nickname);
    EXPECT_EQ(store.raw("user_pic"), c.pic);
    // A reply without t1 keeps the stored one.
    EXPECT_EQ(storage::kv_get_protected(*store.db, "user_t1"), c.t1.value_or("old-t1"));
    // Neither secret is stored in the clear.
    EXPECT_EQ(store.raw("user_token")->find(session->token), std::string::npos);
  }
  Store store;
  EXPECT_EQ(store_login_reply(*store.db, json::parse(R"({"token":" tok\n","userid":"9"})"))->token,
            "tok");
}

// Only members inside data are removed: the outer token stays, and so do userid and status. A data
// that is no object is left as it is.
TEST(StripLoginSecrets, DropsTheSecretsOfDataOnly) {
  json reply = json::parse(
      R"({"token":"top","data":{"token":"t","t1":"x","secu_params":"ab","userid":1,"status":4}})");
  strip_login_secrets(reply);
  EXPECT_EQ(reply, json::parse(R"({"token":"top","data":{"userid":1,"status":4}})"));
  json odd = json::parse(R"({"data":"text"})");
  strip_login_secrets(odd);
  EXPECT_EQ(odd, json::parse(R"({"data":"text"})"));
}

// From eleven characters on, the result is the first two, five stars and the eleventh; shorter
// text comes back unchanged. Characters are counted, not bytes: the full-width number has 33 bytes
// but eleven characters. The stray-byte case has twelve bytes and ten characters, so it stays
// unmasked.
TEST(MaskMobile, CountsCodePoints) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1380013800", "1380013800"},               // 10 digits: unmasked
      {"13800138000", "13*****0"},                // 11 digits
      {"138001380001", "13*****0"},               // longer: the eleventh stays
      {"１３８００１３８０００", "１３*****０"},  // full-width digits are one character each
      {"电话号码是一二三四五六七", "电话*****六"},
      {"ab", "ab"},
      {"", ""},
      {"13\x80\x80"
       "00138000",
       "13\x80\x80"
       "00138000"},  // stray bytes stay with their character
  };
  for (const auto& c : cases) EXPECT_EQ(mask_mobile(c.in), c.out) << c.in;
}

TEST(PasswordDigest, ADigestIsTakenAndAnythingElseHashed) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(password_digest(upper), util::to_lower_ascii(upper));
  EXPECT_EQ(password_digest(upper.substr(0, 31)), md5_hex(upper.substr(0, 31)));
  // The test for a ready digest looks at the text before trimming. With the spaces it has 35
  // characters, so it is hashed although 32 hex digits remain after the trim.
  EXPECT_EQ(password_digest("  " + upper + " "), md5_hex(upper));  // trimmed, then hashed
  EXPECT_EQ(password_digest(" secret "), md5_hex("secret"));
  // The right length is not enough: the final g is no hex digit, so the text is hashed.
  EXPECT_EQ(password_digest("0123456789abcdef0123456789abcdeg"),
            md5_hex("0123456789abcdef0123456789abcdeg"));
}

// With code 0 or 200 the status decides: 0 refuses, 1 or a missing status accepts. Any other code
// in the table refuses even with status 1, and errcode is read where error_code is absent. The
// refusal text is error_msg, then msg when that is missing or empty, then the code itself, as in
// "20018".
TEST(ClaimRule, CodeAndStatus) {
  const struct {
    const char* reply;
    std::optional<std::string> refusal;
  } cases[] = {
      {R"({"error_code":0,"status":0,"error_msg":"已领取"})", "已领取"},
      {R"({"error_code":0,"status":1})", std::nullopt},
      {R"({"error_code":0})", std::nullopt},
      {R"({"error_code":200,"status":0,"msg":"风控"})", "风控"},
      {R"({"error_code":200,"status":1})", std::nullopt},
      {R"({"error_code":200})", std::nullopt},
      {R"({"error_code":20018,"status":0})", "20018"},
      {R"({"error_code":20018,"status":1,"error_msg":"","msg":"登录过期"})", "登录过期"},
      {R"({"errcode":20018})", "20018"},
      {R"({"error_code":20018,"error_msg":"token 过期","msg":"x"})", "token 过期"},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_refusal(json::parse(c.reply)), c.refusal) << c.reply;
}

TEST(Registration, TheProfileAndWhatAReplyMustHold) {
  const std::string profile = device_profile_text("g-1");
  EXPECT_TRUE(profile.starts_with(
      R"({"accelerometer":false,"accelerometerValue":"","availableRamSize":4983533568,)"));
  // The profile is compact JSON; a blank between members would show up here.
  EXPECT_EQ(profile.find(' '), std::string::npos);
  EXPECT_EQ(json::parse(profile).size(), 31u);
  EXPECT_EQ(json::parse(profile)["imei"], "g-1");
  EXPECT_EQ(json::parse(profile)["uuid"], "g-1");

  const struct {
    const char* body;
    std::optional<std::string> dfid;
  } cases[] = {
      {R"({"status":1,"data":{"dfid":"1bXhGj0Qk2"}})", "1bXhGj0Qk2"},
      {R"( {"data":{"dfid":"x"}} )", "x"},
      {R"({"data":{"dfid":""}})", std::nullopt},
      {R"({"data":{"dfid":12}})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":"dfid"})", std::nullopt},
      {R"({"data":{"dfid":"ab; token=forged"}})", std::nullopt},
      {R"({"data":{"dfid":"ab cd"}})", std::nullopt},
      {R"({"data":{"dfid":"ab\r\nX-Evil: 1"}})", std::nullopt},
      {R"({"data":{"dfid":"ab\u007f"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  // These bodies are plain JSON, so the key text plays no part in reading them. A dfid must be a
  // non-empty text, and one holding a blank, a semicolon, a line break or a DEL character is
  // refused. The refusals share one message, whether the body fails to parse or the value is
  // wrong.
  for (const auto& c : cases) {
    auto dfid = read_register_reply(c.body, "abc123");
    if (c.dfid) {
      // value_or turns an unexpected failure into a plain mismatch that prints the body, instead
      // of reading an empty result.
      EXPECT_EQ(dfid.value_or("?"), *c.dfid) << c.body;
    } else {
      ASSERT_FALSE(dfid) << c.body;
      EXPECT_EQ(dfid.error(), "设备注册未返回有效 dfid");
    }
  }
  // An encrypted reply is read once decrypted with the request's key text.
  auto sealed = encrypt_register_payload(R"({"data":{"dfid":"sealed-1"}})");
  ASSERT_TRUE(sealed);
  // The payload is sealed as Base64, but a reply is read from raw bytes, so it is decoded first.
  // The second half of the pair is the key text that opens it.
  auto bytes = util::base64_decode(sealed->first);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(read_register_reply(*bytes, sealed->second).value_or("?"), "sealed-1");
}

}  // namespace
}  // namespace melvo::kugou
