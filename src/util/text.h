#pragma once
// Text helpers shared by every room: UTF-8 checks, lossy decoding, Base64, trimming.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace melvo::util {

bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view s);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, length a multiple of 4, padding only at the end, and no stray bits.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// Removes characters of the Unicode White_Space set from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);

// What an error text may echo of an argument: at most `max_bytes` of it, cut at a character
// boundary, with "…" when something was cut; invalid UTF-8 becomes replacement characters.
inline constexpr std::size_t kEchoBytes = 256;
std::string excerpt(std::string_view s, std::size_t max_bytes = kEchoBytes);

std::string to_hex(std::string_view bytes);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

}  // namespace melvo::util
