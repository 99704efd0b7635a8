#include "hostio/quoted.h"

#include <cstdint>

namespace tkw::hostio {

namespace {

constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;
// The C1 controls, U+0080 to U+009F: a terminal may obey them as it obeys
// ESC sequences (U+009B opens a control sequence on its own).
constexpr std::uint32_t kFirstC1 = 0x80;
constexpr std::uint32_t kLastC1 = 0x9F;

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 character at value[at], and its code point in
// `code`; 0 when the bytes there are no valid UTF-8 (overlong forms,
// surrogates and code points past U+10FFFF are not).
std::size_t CharacterAt(std::string_view value, std::size_t at, std::uint32_t* code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(value[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    *code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    *code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (value.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!Continuation(byte(i))) return 0;
    *code = *code << 6 | (byte(i) & 0x3F);
  }
  return length;
}

void AppendEscaped(std::string* text, unsigned char c) {
  if (c == kEscape) {
    *text += "\\e";
    return;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  *text += "\\x";
  *text += kDigits[c >> 4];
  *text += kDigits[c & 0x0F];
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  std::string text;
  std::size_t shown = 0;
  std::size_t at = 0;
  while (at < value.size()) {
    if (shown == kQuotedLength) {
      text += kCutMark;
      break;
    }
    std::uint32_t code = 0;
    const std::size_t length = CharacterAt(value, at, &code);
    const bool control =
        code < kFirstPrintable || code == kDelete || (code >= kFirstC1 && code <= kLastC1);
    if (length == 0) {
      AppendEscaped(&text, static_cast<unsigned char>(value[at]));
      ++at;
    } else if (control) {
      for (std::size_t i = 0; i < length; ++i) {
        AppendEscaped(&text, static_cast<unsigned char>(value[at + i]));
      }
      at += length;
    } else {
      text.append(value.substr(at, length));
      at += length;
    }
    ++shown;
  }
  return text;
}

std::string QuoteWord(std::string_view word) {
  const auto equals = word.find('=');
  if (equals == std::string_view::npos) return QuoteValue(word);
  return QuoteValue(word.substr(0, equals)) + "=" + QuoteValue(word.substr(equals + 1));
}

}  // namespace tkw::hostio
