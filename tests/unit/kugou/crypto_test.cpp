/*
 * Checks the service's encryption helpers against independent means: known digests, OpenSSL called
 * directly, and a private key that the code under test does not get. Key texts are short random
 * strings whose MD5, as hex text, supplies both AES key and IV; the tests repeat that derivation
 * themselves and decrypt with it. RSA output is hex, so it goes through from_hex before TestKey
 * opens it. The later tests replace the random source with a seeded one, merge encrypted login
 * members into a reply, and check the form of generated ids.
 */
#include "kugou/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <set>

#include "kugou/client.h"
#include "util/text.h"

namespace melvo::kugou {
namespace {

// Takes two digits at a time and drops an odd last one. std::stoi throws when a pair does not
// begin with a hex digit, which ends the test.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A throw-away RSA-1024 key pair made for the test; only its public half goes to the code.
class TestKey {
 public:
  // EVP_PKEY_Q_keygen takes the key size as a variadic argument and reads it as size_t, so the
  // cast is needed; a plain int would be read with the wrong width.
  TestKey()
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), EVP_PKEY_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    // data points into the memory of the BIO and is not a copy, so the text is assigned to pem_
    // before the BIO is freed at the end of the constructor.
    long len = BIO_get_mem_data(bio.get(), &data);
    pem_.assign(data, static_cast<std::size_t>(len));
  }
  const std::string& public_pem() const { return pem_; }

  // Opens one RSA block with the private key under the given padding mode. A failure comes back as
  // a marker text, so that the comparison in the test fails and prints it.
  std::string decrypt(std::string_view cipher, int padding) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    std::string out(256, '\0');
    // len goes in as the room available and comes back as the bytes written; the 256 bytes are
    // ample for a 128-byte key.
    size_t len = out.size();
    auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in,
                         cipher.size()) != 1)
      return "<decrypt failed>";
    out.resize(len);
    return out;
  }

  // m mod n as 128 big-endian bytes.
  std::string reduce(std::string_view m) const {
    // Must start as null: EVP_PKEY_get_bn_param then allocates the number, and it is freed below.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), "n", &n);
    BIGNUM* v = BN_bin2bn(reinterpret_cast<const unsigned char*>(m.data()),
                          static_cast<int>(m.size()), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    BN_nnmod(v, v, n, ctx);
    std::string out(128, '\0');
    // The padded form always writes 128 bytes. BN_bn2bin would drop leading zero bytes, and the
    // result could not be compared with a full block.
    BN_bn2binpad(v, reinterpret_cast<unsigned char*>(out.data()), 128);
    BN_CTX_free(ctx);
    BN_free(v);
    BN_free(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string pem_;
};

// AES-CBC with OpenSSL directly, so the key derivation is checked against its plain statement.
std::string reference_cbc_decrypt(const EVP_CIPHER* cipher, std::string_view c,
                                  std::string_view key, std::string_view iv) {
  // OpenSSL gets bare pointers and takes the lengths from the cipher: the caller must pass a key
  // of at least 16 bytes for AES-128 or 32 for AES-256, and an IV of at least 16.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  std::string out(c.size() + 16, '\0');
  int a = 0, b = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_DecryptUpdate(ctx.get(), o, &a, reinterpret_cast<const unsigned char*>(c.data()),
                    static_cast<int>(c.size()));
  // The last block is held back until this call, which checks and removes the padding; its bytes
  // go after the first a.
  if (EVP_DecryptFinal_ex(ctx.get(), o + a, &b) != 1) return "<bad padding>";
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

TEST(Crypto, DigestsAndWorkedMids) {
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(hex_encode_lower(std::string("\x00\xff", 2)), "00ff");
  // The mid is the MD5 read as one 128-bit number and written in decimal: the digest 9001...7f72
  // above becomes 1914...3570.
  EXPECT_EQ(derive_mid("abc"), "191415658344158766168031473277922803570");
  EXPECT_EQ(md5_hex("3f2504e0-4f89-41d3-9a0c-0305e82c3301"), "648b604eab495b675996ff417fe1539d");
  EXPECT_EQ(derive_mid("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
            "133646482185957174909827559434502624157");
  EXPECT_EQ(hash_app_key(ServiceConfig::defaults(), "d"),
            md5_hex("3116LnT6xpN3khm36zse0QzvmgTZ3waWdRSA11440d"));
}

TEST(Crypto, RandomKeyTextsUseTheAlphabet) {
  // Zero is a valid length and gives an empty text.
  for (std::size_t n : {0u, 6u, 16u, 40u}) {
    auto k = random_key_string(n);
    EXPECT_EQ(k.size(), n);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << k;
  }
  EXPECT_NE(random_key_string(16), random_key_string(16));
}

TEST(Crypto, RegisterPayloadRoundTripAndSizes) {
  const std::string plain = "0123456789abcdef";  // one full block: a whole padding block follows
  auto enc = encrypt_register_payload(plain);
  ASSERT_TRUE(enc) << enc.error();
  auto& [b64, r] = *enc;
  // 16 bytes of text and 16 of padding make 32 bytes, and Base64 writes those as eleven groups of
  // four characters, so 44.
  EXPECT_EQ(b64.size(), 44u);
  EXPECT_EQ(r.size(), 6u);
  auto cipher = util::base64_decode(b64);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->size(), 32u);
  std::string d = md5_hex(r);
  // The 32 hex digits are used as characters, not turned back into bytes: the first 16 are the
  // AES-128 key and the last 16 the IV.
  EXPECT_EQ(reference_cbc_decrypt(EVP_aes_128_cbc(), *cipher, d.substr(0, 16), d.substr(16)),
            plain);
  EXPECT_EQ(decrypt_register_reply(*cipher, r).value_or("<error>"), plain);

  auto chinese = encrypt_register_payload("设备注册 {\"a\":1}");
  ASSERT_TRUE(chinese);
  EXPECT_EQ(
      decrypt_register_reply(*util::base64_decode(chinese->first), chinese->second).value_or(""),
      "设备注册 {\"a\":1}");
}

TEST(Crypto, RegisterReplyFailures) {
  // 15 bytes are one short of an AES block, so decryption itself must fail.
  auto short_cipher = decrypt_register_reply(std::string(15, 'x'), "abcdef");
  ASSERT_FALSE(short_cipher);
  EXPECT_TRUE(short_cipher.error().starts_with("解密设备注册响应失败: ")) << short_cipher.error();

  // A valid block of invalid UTF-8 under the key text "abcdef".
  std::string d = md5_hex("abcdef");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(d.data()),
                     reinterpret_cast<const unsigned char*>(d.data() + 16));
  // Three bytes and their padding make one block: the update writes nothing yet, the final call
  // writes 16 bytes, and a + b is 16.
  unsigned char out[32];
  int a = 0, b = 0;
  const unsigned char bad[] = {0xff, 0xfe, 0x41};
  EVP_EncryptUpdate(ctx.get(), out, &a, bad, 3);
  EVP_EncryptFinal_ex(ctx.get(), out + a, &b);
  // Key and padding are right here, so decryption succeeds and the error comes from the UTF-8
  // check after it.
  auto utf8 = decrypt_register_reply(std::string(reinterpret_cast<char*>(out), a + b), "abcdef");
  ASSERT_FALSE(utf8);
  EXPECT_TRUE(utf8.error().starts_with("UTF-8 转换失败: ")) << utf8.error();
}

TEST(Crypto, Aes256HexAndLoginParams) {
  auto hex = aes256_cbc_encrypt_hex("0123456789abcdef", std::string(32, 'k'), std::string(16, 'v'));
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 64u);
  EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(
      aes256_cbc_decrypt(from_hex(*hex), std::string(32, 'k'), std::string(16, 'v')).value_or(""),
      "0123456789abcdef");

  // AES-256 needs 32 key bytes; with 31 the call has to report an error rather than read past the
  // end of the key.
  auto bad_key = aes256_cbc_encrypt_hex("x", std::string(31, 'k'), std::string(16, 'v'));
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().starts_with("初始化 AES-256-CBC 加密器失败: ")) << bad_key.error();

  auto login = encrypt_login_params(R"({"pwd":"secret"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->second.size(), 16u);
  std::string d = md5_hex(login->second);
  // Unlike the register payload, all 32 digits form the AES-256 key here, and the last 16 serve as
  // the IV as well.
  EXPECT_EQ(reference_cbc_decrypt(EVP_aes_256_cbc(), from_hex(login->first), d, d.substr(16)),
            R"({"pwd":"secret"})");
}

TEST(Crypto, ServicePublicKey) {
  auto key = load_service_public_key(ServiceConfig::defaults().public_key_pem);
  ASSERT_TRUE(key) << key.error();
  // 128 bytes of modulus are 1024 bits, which sets the 256 hex digits expected of RSA results
  // below; the exponent 010001 is 65537.
  EXPECT_EQ(key->n.size(), 128u);
  EXPECT_TRUE(hex_encode_lower(key->n).starts_with("c40a2d0d"));
  EXPECT_TRUE(hex_encode_lower(key->n).ends_with("bdbdd08b"));
  EXPECT_EQ(hex_encode_lower(key->e), "010001");

  // The PEM frame is whole but its content is no key, so the error must come from parsing it.
  auto broken =
      load_service_public_key("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("解析概念版 RSA 公钥失败: "));
  EXPECT_FALSE(rsa_encrypt_raw("not a key", "x"));
}

TEST(Crypto, RawRsaIsPlainModularExponentiation) {
  TestKey key;
  const std::string text = "hello service";
  auto c = rsa_encrypt_raw(key.public_pem(), text);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->size(), 256u);
  // The 13 characters stand at the front and 115 zero bytes follow. Zeros in front would make a
  // different number and so another ciphertext.
  std::string block = text + std::string(128 - text.size(), '\0');  // zeros fill the end
  EXPECT_EQ(key.decrypt(from_hex(*c), RSA_NO_PADDING), block);

  // A block at or above n is still m^e mod n, where OpenSSL's own no-padding mode refuses it.
  std::string high(128, '\xff');
  auto c_high = rsa_encrypt_raw(key.public_pem(), high);
  ASSERT_TRUE(c_high) << c_high.error();
  // 128 bytes of ff are the largest number a block can hold, above n. Decrypting can only give
  // back the remainder, hence the comparison with reduce(high) and not with high.
  EXPECT_EQ(key.decrypt(from_hex(*c_high), RSA_NO_PADDING), key.reduce(high));

  auto too_long = rsa_encrypt_raw(key.public_pem(), std::string(129, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "RSA 明文长度超出密钥块上限");
}

TEST(Crypto, RawRsaKeepsLeadingZeroBytes) {
  // Fixed inputs under the service key: some ciphertext starts with a zero byte within a few
  // hundred tries, and must still be written as 256 digits.
  const std::string pem = ServiceConfig::defaults().public_key_pem;
  bool found = false;
  // About one ciphertext in 256 begins with a zero byte, so 5000 tries leave ample room; the loop
  // stops at the first one.
  for (int i = 0; i < 5000 && !found; ++i) {
    auto c = rsa_encrypt_raw(pem, "probe " + std::to_string(i));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->size(), 256u);
    found = c->starts_with("00");
  }
  EXPECT_TRUE(found);
}

TEST(Crypto, Pkcs1DecryptsWithThePrivateKey) {
  TestKey key;
  // PKCS #1 v1.5 padding takes at least 11 of the 128 bytes, so 117 is the longest text that fits
  // and 118 must be refused.
  std::string max(117, 'p');
  auto c1 = rsa_encrypt_pkcs1(key.public_pem(), max);
  auto c2 = rsa_encrypt_pkcs1(key.public_pem(), max);
  ASSERT_TRUE(c1) << c1.error();
  ASSERT_TRUE(c2);
  EXPECT_EQ(c1->size(), 256u);
  EXPECT_NE(*c1, *c2);  // fresh random padding every time
  EXPECT_EQ(key.decrypt(from_hex(*c1), RSA_PKCS1_PADDING), max);
  EXPECT_EQ(key.decrypt(from_hex(*c2), RSA_PKCS1_PADDING), max);
  EXPECT_EQ(
      key.decrypt(from_hex(rsa_encrypt_pkcs1(key.public_pem(), "").value()), RSA_PKCS1_PADDING),
      "");

  auto too_long = rsa_encrypt_pkcs1(key.public_pem(), std::string(118, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "PKCS1v15 明文过长");
  EXPECT_EQ(rsa_encrypt_pkcs1(ServiceConfig::defaults().public_key_pem, "x").value_or("").size(),
            256u);
}

TEST(Crypto, AFixedRandomSourceRepeatsAndTheSystemOneDoesNot) {
  // Two sources with one seed: the same key text, ciphertext and padding, so a test can read
  // what an encrypted request carries.
  FixedRandomSource a("seed"), b("seed"), again("seed"), other("other");
  auto enc_a = encrypt_register_payload(R"({"listid":7})", a);
  auto enc_b = encrypt_register_payload(R"({"listid":7})", b);
  ASSERT_TRUE(enc_a && enc_b);
  EXPECT_EQ(*enc_a, *enc_b);
  // A third source with the same seed yields the key text on its first draw, so encryption must
  // draw the key text before anything else. Another order would break tests that foretell it this
  // way.
  EXPECT_EQ(enc_a->second, random_key_string(6, again));
  EXPECT_NE(encrypt_register_payload(R"({"listid":7})", other)->second, enc_a->second);

  TestKey key;
  FixedRandomSource c("pad"), d("pad");
  auto p1 = rsa_encrypt_pkcs1(key.public_pem(), "block", c);
  auto p2 = rsa_encrypt_pkcs1(key.public_pem(), "block", d);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(key.decrypt(from_hex(*p1), RSA_PKCS1_PADDING), "block");

  // Every block carries the UUID version and variant bits, as the system's do.
  FixedRandomSource e("bits");
  for (int i = 0; i < 50; ++i) {
    auto block = e.uuid_bytes();
    // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 are the
    // variant, binary 10.
    EXPECT_EQ(block[6] >> 4, 4);
    EXPECT_EQ(block[8] >> 6, 2);
  }
  EXPECT_NE(random_key_string(16, system_random()), random_key_string(16, system_random()));
}

TEST(Crypto, DecryptSecuParams) {
  const std::string r = "k3y5tr1ngabcdefg";
  const std::string d = md5_hex(r);
  // Encrypts as the service would, with key and IV taken from r in the same way as for the login
  // parameters; value() throws if that fails, so a bad fixture cannot pass for a case.
  auto secu = [&](std::string_view plain) {
    return aes256_cbc_encrypt_hex(plain, d, d.substr(16)).value();
  };
  auto upper = [](std::string s) {
    // std::toupper is undefined for negative values, so the character is made unsigned first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  using nlohmann::json;
  const json base = {{"status", 1}, {"data", {{"token", "old"}, {"userid", 1}, {"nickname", "n"}}}};
  // Works on a copy of base, so each case starts from the same old token, user id and nickname.
  auto with_secu = [&](json value) {
    json reply = base;
    reply["data"]["secu_params"] = std::move(value);
    return reply;
  };

  const struct {
    const char* what;
    json reply;
    json expected_data;  // null: the reply is left exactly as it was
  } cases[] = {
      {"object members overwrite",
       with_secu(secu(R"({"token":"T2","userid":42})")),
       {{"token", "T2"}, {"userid", 42}, {"nickname", "n"}}},
      {"bare text becomes the token",
       with_secu(secu("plain-token")),
       {{"token", "plain-token"}, {"userid", 1}, {"nickname", "n"}}},
      {"upper-case hex is read",
       with_secu(upper(secu("X"))),
       {{"token", "X"}, {"userid", 1}, {"nickname", "n"}}},
      {"no secu_params", base, nullptr},
      {"not a text", with_secu(12), nullptr},
      {"odd number of digits", with_secu(secu("abc").substr(1)), nullptr},
      {"not hex", with_secu("zz" + secu("abc").substr(2)), nullptr},
      {"not a whole block", with_secu(secu("abc").substr(2)), nullptr},
      {"empty plaintext", with_secu(secu("")), nullptr},
      {"invalid UTF-8 plaintext", with_secu(secu("\xff\xfe")), nullptr},
      {"data not an object", json{{"data", "x"}}, nullptr},
      {"not an object", json::array({1}), nullptr},
  };
  // Decrypted object members overwrite those in data and leave the others; a bare text replaces
  // the token alone. The damaged inputs come from one block of 32 digits: cutting one leaves 31,
  // an odd number, cutting two leaves 15 bytes, and putting zz in front gives the right length but
  // no hex.
  for (const auto& c : cases) {
    json reply = c.reply;
    decrypt_secu_params(reply, r);
    if (c.expected_data.is_null()) {
      EXPECT_EQ(reply, c.reply) << c.what;
    } else {
      json expected = c.expected_data;
      // secu_params itself stays in data after it was read, so the expected object needs it too.
      // Removing it is left to strip_login_secrets.
      expected["secu_params"] = c.reply["data"]["secu_params"];
      EXPECT_EQ(reply["data"], expected) << c.what;
    }
  }

  json wrong_key = with_secu(secu(R"({"token":"T2"})"));
  json before = wrong_key;
  decrypt_secu_params(wrong_key, "another-key-text");
  // A wrong key text must leave the reply as it was, with no half-merged members. The inputs are
  // fixed, so the result does not vary between runs.
  EXPECT_EQ(wrong_key, before);
}

TEST(Crypto, UuidsAndDeviceMacs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto guid = generate_guid();
    ASSERT_EQ(guid.size(), 36u);
    // Position 14 is the version digit of a UUID, and position 19 carries the variant, which
    // limits it to 8, 9, a or b.
    EXPECT_EQ(guid[14], '4');
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    EXPECT_EQ(guid.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(guid);

    auto mac = generate_device_mac();
    ASSERT_EQ(mac.size(), 17u);
    // An even second digit leaves the lowest bit of the first byte clear, which marks a unicast
    // address and not a multicast one.
    EXPECT_NE(std::string("02468ace").find(mac[1]), std::string::npos) << mac;
    for (int k : {2, 5, 8, 11, 14}) EXPECT_EQ(mac[k], ':');
  }
  // A set keeps one copy of equal texts, so a single repeated id would make the count fall below
  // 200.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace melvo::kugou
