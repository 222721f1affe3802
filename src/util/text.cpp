/*
 * Checks, repairs, cuts and trims UTF-8, and converts bytes to Base64, hex and ASCII case. The
 * UTF-8 walks go by index: the lead byte gives the expected length, the following bytes are
 * measured against it, and the caller steps on by the result. Nothing keeps state between calls;
 * results are new strings, except for trimming, which returns a view into its input.
 */
#include "util/text.h"

#include <array>

namespace melvo::util {

namespace {

// What a lead byte announces: the sequence length (0 for a byte that cannot lead) and the range
// allowed for the byte after it.
struct Lead {
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
};

// Bytes 80 to C1 and F5 to FF cannot lead: they are continuations, could only start overlong
// forms, or would pass U+10FFFF.
Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  // A second byte below A0 would encode a value under U+0800, which fits in two bytes.
  if (c == 0xE0) return {3, 0xA0};
  if (c >= 0xE1 && c <= 0xEC) return {3};
  // Stopping at 9F keeps out the surrogates U+D800 to U+DFFF.
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xEE && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// How many bytes at s[i] fit the sequence their lead byte announces (at least 1).
std::size_t fitting_length(std::string_view s, std::size_t i, const Lead& lead) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (lead.n <= 1) return 1;
  if (i + 1 >= s.size() || b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 1;
  std::size_t k = 2;
  while (k < lead.n && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  return k;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  Lead lead = lead_of(static_cast<unsigned char>(s[i]));
  if (lead.n == 0) return 0;
  return fitting_length(s, i, lead) == lead.n ? lead.n : 0;
}

// For lossy decoding: how many bytes of an invalid sequence form its maximal subpart (at least 1).
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
  // A byte that cannot lead gives 1, so a caller stepping by the result always moves on.
  return fitting_length(s, i, lead_of(static_cast<unsigned char>(s[i])));
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Must mirror the order of kB64. '=' gives -1 too, which refuses padding in a wrong place.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// n must come from valid_sequence_length, since nothing is checked here. The masks drop the marker
// bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C, U+20AC.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // Steps over the whole broken part, so F0 9F 98 before 'a' yields one replacement character,
      // not three.
      i += invalid_subpart_length(s, i);
    }
  }
  return out;
}

// max_bytes limits the input taken, not the result, which replacement characters and the ellipsis
// can lengthen. With a limit of 2, 61 C3 A9 is cut at 1 and gives "a…".
std::string excerpt(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return lossy_utf8(s);
  std::size_t cut = max_bytes;
  // Back to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return lossy_utf8(s.substr(0, cut)) + "…";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63]; out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: 4D becomes 4D0000, whose top two sextets 19 and 16
    // give "TQ==".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63]; out += kB64[(v >> 12) & 63]; out += kB64[(v >> 6) & 63]; out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("Base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the last two places of the final group; elsewhere '=' goes on to
      // b64_value and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::unexpected("Base64: data after padding");
      v[k] = b64_value(c);
      if (v[k] < 0) return std::unexpected("Base64: invalid character");
    }
    if (pad == 1 && text[i + 2] == '=') return std::unexpected("Base64: data after padding");
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Unused low bits must be zero, so each byte string has one accepted spelling: "TQ==" gives
    // 4D0000 and passes, "TR==" gives 4D1000 and is refused.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return std::unexpected("Base64: stray bits in the last group");
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// The result is valid only as long as the storage behind s. Invalid bytes count as text and are
// kept; white space alone gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view s) {
  // Forward: skip leading white space, whole code points only.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = valid_sequence_length(s, start);
    if (n == 0 || !is_white_space(decode_at(s, start, n))) break;
    start += n;
  }
  // Backward: find the end of the last non-white code point.
  std::size_t end = start, i = start;
  // Inner white space leaves end alone until more text follows: for " a b " start is 1, and end
  // goes to 2, then 4.
  while (i < s.size()) {
    std::size_t n = valid_sequence_length(s, i);
    if (n == 0) {
      end = i + 1;
      i += 1;
      continue;
    }
    if (!is_white_space(decode_at(s, i, n))) end = i + n;
    i += n;
  }
  return s.substr(start, end - start);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would index before kHex; 9F splits into 9 and 15, so "9f".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Only A to Z change, whatever the locale; multi-byte UTF-8 passes through, since its bytes are
// all 80 or above.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace melvo::util
