#pragma once
// The service's crypto: random key texts, MD5, AES-CBC with keys derived from random texts, raw
// and PKCS#1 v1.5 RSA with the service's public key, and the decryption of the `secu_params`
// member of login replies. Synchronous, stateless, callable from any thread. Errors are the
// message texts callers end their operation with, before anything is sent.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "kugou/service_config.h"

namespace melvo::kugou {

// 16 bytes from the operating system's random source with the version-4 and RFC 4122 variant
// bits set.
std::array<std::uint8_t, 16> random_uuid_bytes();
// The 36-character hyphenated lower-case form.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

// Where the random key texts and the PKCS#1 padding take their bytes from. The program always
// uses the operating system's source; a test hands a fixed one to a call (or to the client, which
// passes it on) so that it knows the key text an encrypted request was made with and can read
// the request and answer it encrypted. A seam of the C++ API only: no setting or environment
// variable reaches it. Implementations are called from any thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // 16 bytes with the version-4 and RFC 4122 variant bits set, as random_uuid_bytes gives them.
  virtual std::array<std::uint8_t, 16> uuid_bytes() = 0;
};

// random_uuid_bytes behind the seam.
RandomSource& system_random();

// The test double: block i (counted from 0 for each source) is MD5(seed + decimal i) with the
// version and variant bits set. Two sources with one seed give the same blocks in the same order.
class FixedRandomSource final : public RandomSource {
 public:
  explicit FixedRandomSource(std::string seed) : seed_(std::move(seed)) {}
  std::array<std::uint8_t, 16> uuid_bytes() override;

 private:
  const std::string seed_;
  std::atomic<std::uint64_t> next_{0};
};

// n characters of "0123456789abcdefghijklmnopqrstuvwxyz" (byte mod 36, from UUID blocks).
std::string random_key_string(std::size_t n, RandomSource& random = system_random());

std::string md5_hex(std::string_view bytes);
std::string hex_encode_lower(std::string_view bytes);
// md5_hex of appid + sign salt + clientver + d.
std::string hash_app_key(const ServiceConfig& config, std::string_view d);

// AES-128-CBC under a fresh 6-character random key text: (Base64 ciphertext, key text).
std::expected<std::pair<std::string, std::string>, std::string> encrypt_register_payload(
    std::string_view plaintext, RandomSource& random = system_random());
// `ciphertext` is the raw reply body (not Base64).
std::expected<std::string, std::string> decrypt_register_reply(std::string_view ciphertext,
                                                               std::string_view random_key);

// `key` must be 32 bytes and `iv` 16 bytes; the result is lower-case hex.
std::expected<std::string, std::string> aes256_cbc_encrypt_hex(std::string_view plaintext,
                                                               std::string_view key,
                                                               std::string_view iv);
// The inverse, on raw ciphertext bytes; checks and removes the padding.
std::expected<std::string, std::string> aes256_cbc_decrypt(std::string_view ciphertext,
                                                           std::string_view key,
                                                           std::string_view iv);
// AES-256-CBC under a fresh 16-character random key text: (hex ciphertext, key text).
std::expected<std::pair<std::string, std::string>, std::string> encrypt_login_params(
    std::string_view plaintext, RandomSource& random = system_random());

// Modulus and public exponent as big-endian bytes without leading zeros.
struct RsaPublicKey {
  std::string n;
  std::string e;
};
// Callers pass the configuration's `public_key_pem`.
std::expected<RsaPublicKey, std::string> load_service_public_key(std::string_view pem);
// m^e mod n of the plaintext padded with zeros at the end to the key's size (any block, also
// one not below n); lower-case hex of k bytes.
std::expected<std::string, std::string> rsa_encrypt_raw(std::string_view pem,
                                                        std::string_view plaintext);
// RSAES-PKCS1-v1_5; lower-case hex of k bytes.
std::expected<std::string, std::string> rsa_encrypt_pkcs1(std::string_view pem,
                                                          std::string_view plaintext,
                                                          RandomSource& random = system_random());

// Decrypts reply.data.secu_params (hex, AES-256 under md5_hex(random_key)) into reply.data. Any
// failure leaves the reply exactly as it was.
void decrypt_secu_params(nlohmann::json& reply, std::string_view random_key);

}  // namespace melvo::kugou
