/*
 * Turns short random key texts into AES keys, encrypts request payloads with them and reads
 * encrypted replies, with OpenSSL doing the arithmetic. An encrypting call draws a key text from a
 * RandomSource, hashes it with MD5, cuts key and IV out of the hex digits and returns the key text
 * beside the ciphertext; the caller needs that text again to decrypt a reply made with it. Both
 * AES sizes share one CBC helper, and both RSA paddings fill a block of the modulus's size for one
 * exponentiation helper. A failed MD5 or random source ends the process.
 */
#include "kugou/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "util/json_parse.h"
#include "util/text.h"

namespace melvo::kugou {

namespace {

constexpr std::string_view kKeyAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// These deleters let every early return below release its OpenSSL object without a free call of
// its own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The last OpenSSL error of this thread as text, and the queue emptied.
std::string openssl_error(std::string_view fallback) {
  // Takes the oldest entry of the queue, usually nearest the root cause. Zero means OpenSSL queued
  // nothing, so the caller's fallback is all there is to report.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code == 0) {
    text = fallback;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // Entries left behind would be reported as the cause of the next, unrelated failure on this
  // thread.
  ERR_clear_error();
  return text;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Tells which half of aes_cbc failed, so that callers can word set-up errors and data errors
// differently.
enum class Step { init, run };
struct CipherError {
  Step step;
  std::string cause;
};

// One AES-CBC pass with PKCS#7 padding.
std::expected<std::string, CipherError> aes_cbc(const EVP_CIPHER* cipher, bool encrypt,
                                                std::string_view input, std::string_view key,
                                                std::string_view iv) {
  // OpenSSL gets bare pointers and reads as many bytes as the cipher wants, so a short key or IV
  // would be read past its end. AES-128 wants a 16-byte key, AES-256 32; the IV is 16 for both.
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)))
    return std::unexpected(CipherError{Step::init, "key length " + std::to_string(key.size())});
  if (iv.size() != static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher)))
    return std::unexpected(CipherError{Step::init, "IV length " + std::to_string(iv.size())});
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CipherError{Step::init, openssl_error("EVP_CIPHER_CTX_new")});
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes_of(key), bytes_of(iv), encrypt ? 1 : 0) !=
      1)
    return std::unexpected(CipherError{Step::init, openssl_error("EVP_CipherInit_ex")});
  // Padded ciphertext is whole blocks. Empty input passes this test and is refused by
  // EVP_CipherFinal_ex instead, since even an empty plaintext encrypts to one block.
  if (!encrypt && input.size() % 16 != 0)
    return std::unexpected(CipherError{
        Step::run,
        "ciphertext length " + std::to_string(input.size()) + " is not a multiple of 16"});
  // Padding adds 1 to 16 bytes, so one extra block is enough: 20 bytes become 32, and 32 become
  // 48.
  std::string out(input.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n1, bytes_of(input), static_cast<int>(input.size())) != 1)
    return std::unexpected(CipherError{Step::run, openssl_error("EVP_CipherUpdate")});
  // Encrypting, this writes the last, padded block. Decrypting, it checks and strips the padding
  // of the block that EVP_CipherUpdate held back, so the output counts only once this has
  // succeeded.
  if (EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1)
    return std::unexpected(CipherError{Step::run, openssl_error("bad padding")});
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// AES-128 takes characters 1-16 of the derived text as key, AES-256 all 32; both take 17-32 as IV.
std::string derived_key_text(std::string_view random_key) {
  // The 32 hex digits serve as key bytes as they stand, not decoded to 16 bytes; that is what
  // makes one digest long enough for AES-256.
  return md5_hex(random_key);
}

struct RsaParts {
  Bn n;
  Bn e;
};

std::expected<RsaParts, std::string> read_public_key(std::string_view pem) {
  constexpr std::string_view kPrefix = "解析概念版 RSA 公钥失败: ";
  // The BIO reads the caller's text in place without copying it, so `pem` must stay alive until
  // the key is parsed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(std::string(kPrefix) + openssl_error("BIO_new_mem_buf"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(std::string(kPrefix) + openssl_error("not a PEM public key"));
  if (!EVP_PKEY_is_a(key.get(), "RSA")) {
    ERR_clear_error();
    return std::unexpected(std::string(kPrefix) + "not an RSA key");
  }
  // Both must start null: EVP_PKEY_get_bn_param then allocates the numbers, and this function owns
  // them.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    // The first call may have succeeded before the second failed, and no Bn owns the numbers yet.
    // BN_free ignores null.
    BN_free(n);
    BN_free(e);
    return std::unexpected(std::string(kPrefix) + openssl_error("missing modulus or exponent"));
  }
  return RsaParts{Bn(n), Bn(e)};
}

// block^e mod n as k big-endian bytes, lower-case hex. `block` has exactly k bytes.
std::expected<std::string, std::string> rsa_apply(const RsaParts& key, std::string_view block) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn m(BN_bin2bn(bytes_of(block), static_cast<int>(block.size()), nullptr));
  Bn c(BN_new());
  if (!ctx || !m || !c) return std::unexpected("RSA: " + openssl_error("out of memory"));
  // Any block is accepted: one not below n is reduced first, which is what m^e mod n means.
  if (BN_nnmod(m.get(), m.get(), key.n.get(), ctx.get()) != 1 ||
      BN_mod_exp(c.get(), m.get(), key.e.get(), key.n.get(), ctx.get()) != 1)
    return std::unexpected("RSA: " + openssl_error("BN_mod_exp"));
  // BN_bn2binpad keeps leading zero bytes, so a small result still fills the block: a 128-byte key
  // gives 256 hex digits every time.
  std::string out(block.size(), '\0');
  if (BN_bn2binpad(c.get(), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<int>(out.size())) < 0)
    return std::unexpected("RSA: " + openssl_error("BN_bn2binpad"));
  return hex_encode_lower(out);
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::array<std::uint8_t, 16> random_uuid_bytes() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may deliver fewer bytes than asked for, so each round continues at offset `got`.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No getrandom (a very old kernel or a sandbox): OpenSSL's generator, seeded by the system.
      if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
      // RAND_bytes filled the whole array, replacing whatever earlier rounds had gathered, so
      // nothing is left to fetch.
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Byte 6 gets 4 as its high digit (version) and byte 8 gets 10 as its top two bits (variant):
  // 0xC7 becomes 0x47 in the first place and 0x87 in the second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  std::string hex =
      hex_encode_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Groups of 8, 4, 4, 4 and 12 digits; the version digit opens the third group.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace {

class SystemRandom final : public RandomSource {
 public:
  std::array<std::uint8_t, 16> uuid_bytes() override { return random_uuid_bytes(); }
};

}  // namespace

RandomSource& system_random() {
  // Built on first use, once even when threads race for it. It holds no state, so callers share it
  // without a lock.
  static SystemRandom source;
  return source;
}

std::array<std::uint8_t, 16> FixedRandomSource::uuid_bytes() {
  // The atomic counter gives concurrent callers different blocks, though which thread gets which
  // depends on timing. With seed "a" the first block comes from MD5("a0"), the second from
  // MD5("a1").
  const std::string digest = md5_hex(seed_ + std::to_string(next_.fetch_add(1)));
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16));
  // The same bits random_uuid_bytes sets, so code under test meets blocks of the real shape.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

std::string random_key_string(std::size_t n, RandomSource& random) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (std::uint8_t b : random.uuid_bytes()) {
      // The rest of the block is dropped and the next call draws a new one. Six or sixteen
      // characters therefore cost one block each, which a test must count when it predicts key
      // texts.
      if (out.size() >= n) break;
      // Byte 46 gives index 10, the letter "a".
      out += kKeyAlphabet[b % kKeyAlphabet.size()];
    }
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  // The buffer fits the largest digest OpenSSL has; `len` comes back as 16 for MD5, so the result
  // is 32 characters, also for empty input. The key derivation relies on that length.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    // MD5 is built into the default provider; without it nothing the service needs can work.
    std::abort();
  }
  return hex_encode_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string hex_encode_lower(std::string_view bytes) {
  return util::to_hex(bytes);
}

std::string hash_app_key(const ServiceConfig& config, std::string_view d) {
  // The parts are joined without separators, so their order is part of the hash.
  std::string text = config.appid;
  text += config.sign_salt;
  text += config.clientver;
  text += d;
  return md5_hex(text);
}

std::expected<std::pair<std::string, std::string>, std::string> encrypt_register_payload(
    std::string_view plaintext, RandomSource& random) {
  std::string r = random_key_string(6, random);
  std::string d = derived_key_text(r);
  // The views point into `d`, which must outlive the call. Characters 1-16 are the key and 17-32
  // the IV, the same split decrypt_register_reply makes.
  auto c = aes_cbc(EVP_aes_128_cbc(), true, plaintext, std::string_view(d).substr(0, 16),
                   std::string_view(d).substr(16, 16));
  if (!c) {
    if (c.error().step == Step::init)
      return std::unexpected("初始化 AES-128-CBC 失败: " + c.error().cause);
    return std::unexpected("AES-128-CBC 加密失败: " + c.error().cause);
  }
  return std::pair{util::base64_encode(*c), std::move(r)};
}

std::expected<std::string, std::string> decrypt_register_reply(std::string_view ciphertext,
                                                               std::string_view random_key) {
  std::string d = derived_key_text(random_key);
  auto p = aes_cbc(EVP_aes_128_cbc(), false, ciphertext, std::string_view(d).substr(0, 16),
                   std::string_view(d).substr(16, 16));
  if (!p) {
    if (p.error().step == Step::init)
      return std::unexpected("初始化 AES-128-CBC 解密器失败: " + p.error().cause);
    return std::unexpected("解密设备注册响应失败: " + p.error().cause);
  }
  // A wrong key can by chance leave padding that looks valid, so the bytes must also be UTF-8
  // before they count as a reply.
  if (!util::is_valid_utf8(*p)) return std::unexpected("UTF-8 转换失败: invalid utf-8 sequence");
  // `p` carries a different error type from the return type, so its text is moved out instead of
  // returning `p` itself.
  return std::move(*p);
}

std::expected<std::string, std::string> aes256_cbc_encrypt_hex(std::string_view plaintext,
                                                               std::string_view key,
                                                               std::string_view iv) {
  auto c = aes_cbc(EVP_aes_256_cbc(), true, plaintext, key, iv);
  if (!c) {
    if (c.error().step == Step::init)
      return std::unexpected("初始化 AES-256-CBC 加密器失败: " + c.error().cause);
    return std::unexpected("AES-256-CBC 填充加密失败: " + c.error().cause);
  }
  return hex_encode_lower(*c);
}

std::expected<std::string, std::string> aes256_cbc_decrypt(std::string_view ciphertext,
                                                           std::string_view key,
                                                           std::string_view iv) {
  auto p = aes_cbc(EVP_aes_256_cbc(), false, ciphertext, key, iv);
  if (!p) {
    if (p.error().step == Step::init)
      return std::unexpected("初始化 AES-256-CBC 解密器失败: " + p.error().cause);
    return std::unexpected("AES-256-CBC 解密失败: " + p.error().cause);
  }
  return std::move(*p);
}

std::expected<std::pair<std::string, std::string>, std::string> encrypt_login_params(
    std::string_view plaintext, RandomSource& random) {
  std::string r = random_key_string(16, random);
  std::string d = derived_key_text(r);
  // The whole digest text is the key and its second half also the IV; decrypt_secu_params derives
  // them identically, so the two must change together.
  auto c = aes256_cbc_encrypt_hex(plaintext, d, std::string_view(d).substr(16, 16));
  if (!c) return std::unexpected(c.error());
  return std::pair{std::move(*c), std::move(r)};
}

std::expected<RsaPublicKey, std::string> load_service_public_key(std::string_view pem) {
  auto parts = read_public_key(pem);
  if (!parts) return std::unexpected(parts.error());
  // BN_num_bytes counts no leading zeros, so exponent 65537 becomes the three bytes 01 00 01.
  auto to_bytes = [](const BIGNUM* v) {
    std::string s(static_cast<std::size_t>(BN_num_bytes(v)), '\0');
    BN_bn2bin(v, reinterpret_cast<unsigned char*>(s.data()));
    return s;
  };
  return RsaPublicKey{to_bytes(parts->n.get()), to_bytes(parts->e.get())};
}

std::expected<std::string, std::string> rsa_encrypt_raw(std::string_view pem,
                                                        std::string_view plaintext) {
  auto key = read_public_key(pem);
  if (!key) return std::unexpected(key.error());
  std::size_t k = static_cast<std::size_t>(BN_num_bytes(key->n.get()));
  if (plaintext.size() > k) return std::unexpected("RSA 明文长度超出密钥块上限");
  std::string block(plaintext);
  // The zeros go at the end, which changes the number being encrypted; padding in front would give
  // another ciphertext. With a 128-byte key, 100 bytes of plaintext get 28 zeros, and exactly 128
  // get none.
  block.resize(k, '\0');
  return rsa_apply(*key, block);
}

std::expected<std::string, std::string> rsa_encrypt_pkcs1(std::string_view pem,
                                                          std::string_view plaintext,
                                                          RandomSource& random) {
  auto key = read_public_key(pem);
  if (!key) return std::unexpected(key.error());
  std::size_t k = static_cast<std::size_t>(BN_num_bytes(key->n.get()));
  // The 11 bytes are 00, 02, at least eight padding bytes and the closing 00, so a 128-byte key
  // takes up to 117 bytes. Passing this test also keeps `pad` below from wrapping round.
  if (k < plaintext.size() + 11) return std::unexpected("PKCS1v15 明文过长");
  std::string block;
  block.reserve(k);
  block += '\x00';
  block += '\x02';
  // For k = 128 and 100 bytes of plaintext this is 25: 2 + 25 + 1 + 100 = 128.
  std::size_t pad = k - plaintext.size() - 3;
  while (block.size() < 2 + pad) {
    for (std::uint8_t b : random.uuid_bytes()) {
      if (block.size() >= 2 + pad) break;
      // The first zero after the 02 marks where the padding ends, so a zero inside it would cut
      // the message wrongly. Skipped bytes are made up for by drawing more blocks.
      if (b != 0) block += static_cast<char>(b);
    }
  }
  block += '\x00';
  block += plaintext;
  return rsa_apply(*key, block);
}

void decrypt_secu_params(nlohmann::json& reply, std::string_view random_key) {
  // Nothing is written until decoding, decryption and the text check have all succeeded, so each
  // early return leaves the reply untouched.
  if (!reply.is_object()) return;
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return;
  auto secu = data->find("secu_params");
  if (secu == data->end() || !secu->is_string()) return;
  // A reference into the reply, not a copy; it must not be used once the writes into `data` begin.
  const std::string& hex = secu->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return;
  std::string cipher;
  cipher.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Two digits make one byte: "1f" is 1 * 16 + 15 = 31. One bad digit gives up the whole text.
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return;
    cipher += static_cast<char>(hi * 16 + lo);
  }
  std::string d = derived_key_text(random_key);
  auto plain = aes256_cbc_decrypt(cipher, d, std::string_view(d).substr(16, 16));
  if (!plain || !util::is_valid_utf8(*plain)) return;
  // Empty text would otherwise be stored as the token, over one that `data` may already hold.
  if (plain->empty()) return;
  auto parsed = util::parse_json_bounded(*plain);
  // An object is merged member by member, replacing members of the same name. Other text, whether
  // not JSON or JSON of another kind, is taken whole as the token.
  if (parsed && parsed->is_object()) {
    for (auto& [key, value] : parsed->items()) (*data)[key] = value;
    return;
  }
  (*data)["token"] = *plain;
}

}  // namespace melvo::kugou
