#include "drovi/platform/outside_text.h"

#include <cstdint>
#include <cstring>

#include "drovi/platform/text.h"

namespace drovi::outside_text {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when the eight ASCII bytes of `word` hold a byte below 0x20 or DEL (valid only when no
// byte has its high bit set).
bool mayHoldControl(std::uint64_t word) {
  const std::uint64_t below = (word - 0x20 * kOnes) & ~word & kHighBits;
  const std::uint64_t del = word ^ (0x7F * kOnes);
  const std::uint64_t isDel = (del - kOnes) & ~del & kHighBits;
  return (below | isDel) != 0;
}

bool isASCIIControl(unsigned char b) { return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7F; }

// A C1 control in UTF-8: 0xC2 followed by 0x80..0x9F.
bool isC1At(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// The length of the bidirectional control at `i` (see holdsBidiControl), 0 when there is
// none: U+061C is D8 9C in UTF-8, U+200E and U+200F are E2 80 8E..8F, U+202A..U+202E are
// E2 80 AA..AE and U+2066..U+2069 are E2 81 A6..A9.
std::size_t bidiControlAt(std::string_view s, std::size_t i) {
  const auto at = [&s](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0U; };
  const unsigned lead = at(i);
  if (lead == 0xD8) return at(i + 1) == 0x9C ? 2 : 0;
  if (lead != 0xE2) return 0;
  const unsigned second = at(i + 1);
  const unsigned third = at(i + 2);
  if (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) return 3;
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
  return 0;
}

// Whether the line or paragraph separator (U+2028, U+2029: E2 80 A8..A9) is at `i`.
bool isLineSeparatorAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

}  // namespace

bool isClean(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool ascii = true;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & kHighBits) == 0 && !mayHoldControl(word)) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (isASCIIControl(b)) return false;
    } else {
      ascii = false;
      if (isC1At(text, i)) return false;
    }
    ++i;
  }
  return ascii || text::isValidUTF8(text);
}

std::string withoutControls(std::string_view text) {
  if (isClean(text)) return std::string(text);
  std::string repaired;
  std::string_view v = text;
  if (!text::isValidUTF8(text)) {
    repaired = text::repairUTF8(text);
    v = repaired;
  }
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      if (!isASCIIControl(b)) out.push_back(static_cast<char>(b));
    } else if (isC1At(v, i)) {
      ++i;  // both bytes of the C1 control
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

bool holdsControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F || isC1At(text, i)) return true;
  }
  return false;
}

bool holdsLayoutControl(std::string_view text) {
  // U+2028..U+202E are E2 80 A8..AE and U+2066..U+2069 are E2 81 A6..A9 in UTF-8.
  for (std::size_t i = text.find('\xE2'); i != std::string_view::npos && i + 2 < text.size();
       i = text.find('\xE2', i + 1)) {
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (second == 0x80 && third >= 0xA8 && third <= 0xAE) return true;
    if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return true;
  }
  return false;
}

bool holdsBidiControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (bidiControlAt(text, i) != 0) return true;
  }
  return false;
}

std::string forTerminal(std::string_view text) {
  std::string clean = withoutControls(text);
  if (clean.find_first_of("\t\xD8\xE2") == std::string::npos) return clean;
  std::string out;
  out.reserve(clean.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (const std::size_t length = bidiControlAt(clean, i); length != 0) {
      i += length - 1;
    } else {
      out.push_back(clean[i] == '\t' ? ' ' : clean[i]);
    }
  }
  return out;
}

std::string inOneLine(std::string_view text) {
  const std::string shown = forTerminal(text);
  if (shown.find('\xE2') == std::string::npos) return oneLine(shown);
  // The line and paragraph separators break the line as a line feed does.
  std::string broken;
  broken.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (isLineSeparatorAt(shown, i)) {
      broken.push_back('\n');
      i += 2;
    } else {
      broken.push_back(shown[i]);
    }
  }
  return oneLine(broken);
}

std::string oneLine(std::string_view text) {
  const std::string repaired = text::isValidUTF8(text) ? std::string(text) : text::repairUTF8(text);
  std::string out;
  out.reserve(repaired.size());
  bool blank = false;  // a blank or a control is pending
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const auto b = static_cast<unsigned char>(repaired[i]);
    const bool c1 = isC1At(repaired, i);
    if (b < 0x20 || b == 0x7F || b == ' ' || c1) {
      if (c1) ++i;
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::string cleanOutsideText(std::string_view text, std::size_t maxBytes) {
  std::string clean = withoutControls(text);
  if (clean.size() <= maxBytes) return clean;
  if (maxBytes < kCutMark.size()) return text::prefixBytes(clean, maxBytes);
  std::string out = text::prefixBytes(clean, maxBytes - kCutMark.size());
  out += kCutMark;
  return out;
}

std::string cutCharacters(std::string_view text, std::size_t maxCharacters) {
  // A text of at most maxCharacters bytes cannot hold more characters.
  if (text.size() <= maxCharacters) return std::string(text);
  std::string kept = text::prefixCharacters(text, maxCharacters);
  if (kept.size() == text.size() || text::prefixCharacters(text, maxCharacters + 1).size() == kept.size()) {
    return kept;
  }
  if (maxCharacters == 0) return kept;
  std::string out = text::prefixCharacters(kept, maxCharacters - 1);
  out += kCutMark;
  return out;
}

}  // namespace drovi::outside_text
