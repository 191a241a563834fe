/*
 * Finds the names of strategic places, their organisations and speaking governments in a text, in
 * two ways that share one set of name lists. buildNames draws a list for each pattern from
 * Places::all(), and a name's position in its list is its priority. findNamesByRegex hands the
 * list to ICU as an alternation; findNames walks a trie over the same list and applies the
 * boundary and verb rules by hand. Lists, expressions and tries are built on first use and only
 * read afterwards.
 */
#include "drovi/places/name_patterns.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "drovi/places/places.h"
#include "drovi/platform/regex.h"
#include "drovi/platform/text.h"

namespace drovi::Places {
namespace {

// Entries must be plain ASCII letters and spaces: compile puts them into the expression unescaped,
// and speakerTail compares them byte by byte with code points.
constexpr std::string_view kVerbs[] = {
    "said",        "says",         "announced",   "announces", "warned",      "warns",    "sent",          "told",
    "confirmed",   "confirms",     "rejected",    "rejects",   "denied",      "denies",   "accused",       "accuses",
    "ordered",     "orders",       "approved",    "approves",  "signed",      "signs",    "issued",        "issues",
    "declared",    "declares",     "imposed",     "imposes",   "launched",    "launches", "threatened",    "threatens",
    "demanded",    "demands",      "responded",   "agreed",    "agrees",      "has said", "has announced", "has warned",
    "has ordered", "has approved", "is weighing", "plans",     "is preparing"};

// A leading "=" in the place table marks a name that counts only in its exact case; it is no part
// of the name, so "=US" is searched as "US". Only one is removed.
std::string_view withoutEquals(std::string_view name) {
  if (!name.empty() && name.front() == '=') name.remove_prefix(1);
  return name;
}

// A name of at most 5 characters with a letter that upper-casing leaves unchanged: it counts
// only when written in capitals.
bool isShortCapital(const std::string& name) {
  if (text::characterCount(name) > 5) return false;
  std::u32string cps = text::toUTF32(name);
  // Without this test a name made of digits alone would pass, as it equals its own upper-case
  // form.
  if (std::none_of(cps.begin(), cps.end(), [](char32_t c) { return text::isLetter(c); })) return false;
  return text::uppercased(name) == name;
}

// Longest first (in characters); equal lengths in a fixed order.
std::vector<std::string> longestFirst(std::vector<std::string> names) {
  // The order matters because the first name in the list that fits wins: a longer name has to
  // stand before a shorter one that it begins with, or the shorter one would be matched inside it.
  std::vector<std::pair<size_t, std::string>> sized;
  sized.reserve(names.size());
  for (auto& name : names) {
    size_t length = text::characterCount(name);
    sized.emplace_back(length, std::move(name));
  }
  std::sort(sized.begin(), sized.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  // Removes only neighbours, so it relies on the sort above, which brings equal names together.
  sized.erase(std::unique(sized.begin(), sized.end()), sized.end());
  std::vector<std::string> out;
  out.reserve(sized.size());
  for (auto& entry : sized) out.push_back(std::move(entry.second));
  return out;
}

std::vector<std::string> buildNames(NamePattern pattern) {
  std::vector<std::string> names;
  switch (pattern) {
    case NamePattern::places:
    case NamePattern::placesCaseSensitive: {
      std::set<std::string> all;
      for (const StrategicPlace& place : Places::all()) {
        all.insert(place.name);
        all.insert(place.aliases.begin(), place.aliases.end());
      }
      for (const std::string& name : all) {
        // Puts each name in exactly one of the two place patterns. "NATO" equals its upper-case
        // form and has 4 characters, so it is case-sensitive; "Iran" does not, so it is matched in
        // any case. The "=" must still be there for this test and is removed afterwards.
        bool caseSensitive = name.starts_with("=") || isShortCapital(name);
        if (caseSensitive != (pattern == NamePattern::placesCaseSensitive)) continue;
        names.emplace_back(withoutEquals(name));
      }
      break;
    }
    case NamePattern::organisations:
      for (const StrategicPlace& place : Places::all()) {
        names.insert(names.end(), place.organisations.begin(), place.organisations.end());
      }
      break;
    case NamePattern::speakers:
      for (const StrategicPlace& place : Places::all()) {
        // Only a seat of power lends its own name and aliases to the speakers; the organisations
        // of all places are added by the loop after this one. longestFirst later merges the two
        // groups and removes repeats.
        if (!place.isSeatOfPower()) continue;
        names.emplace_back(withoutEquals(place.name));
        for (const auto& alias : place.aliases) names.emplace_back(withoutEquals(alias));
      }
      for (const StrategicPlace& place : Places::all()) {
        for (const auto& organisation : place.organisations) names.emplace_back(withoutEquals(organisation));
      }
      break;
  }
  // A bare "=" would leave an empty name behind, and an empty alternative would let the expression
  // match without any name.
  std::erase(names, std::string());
  return longestFirst(std::move(names));
}

// Indexed by the value of the NamePattern, as are the expressions and the tries, so a new pattern
// needs its entry at the same place in all three arrays.
const std::array<std::vector<std::string>, 4>& allNames() {
  static const std::array<std::vector<std::string>, 4> names = {
      buildNames(NamePattern::places), buildNames(NamePattern::placesCaseSensitive),
      buildNames(NamePattern::organisations), buildNames(NamePattern::speakers)};
  return names;
}

// The text as code points with the byte offset of each (and of the end), repaired to UTF-8.
struct Decoded {
  std::u32string cps;
  std::vector<size_t> offsets;
};

Decoded decode(std::string_view text) {
  Decoded d;
  d.cps.reserve(text.size());
  d.offsets.reserve(text.size() + 1);
  size_t at = 0;
  while (at < text.size()) {
    d.offsets.push_back(at);
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      d.cps.push_back(byte);
      ++at;
      continue;
    }
    int32_t i = static_cast<int32_t>(at);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    // U8_NEXT reports a malformed sequence as a negative value but still moves on, so the loop
    // always advances.
    d.cps.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    at = static_cast<size_t>(i);
  }
  d.offsets.push_back(at);
  return d;
}

// ---- The reference: ICU alternations ----

void appendEscaped(std::string& pattern, const std::string& name) {
  for (char32_t c : text::toUTF32(name)) {
    if (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      pattern.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      pattern.push_back('\\');
      pattern.push_back(static_cast<char>(c));
    } else {
      // Enough for the longest form, \x{10FFFF}, with its terminator.
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(c));
      pattern += hex;
    }
  }
}

std::string alternation(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('|');
    appendEscaped(out, names[i]);
  }
  return out;
}

Regex compile(NamePattern pattern) {
  const auto& names = allNames()[static_cast<size_t>(pattern)];
  if (pattern == NamePattern::speakers) {
    std::string verbs;
    for (std::string_view verb : kVerbs) {
      if (!verbs.empty()) verbs.push_back('|');
      verbs += verb;
    }
    // Group 1 is the name alone, while the whole match runs on through the verb. Between them may
    // stand a possessive and one lower-case word, as in "Iran's ministry said". speakerTail
    // repeats this tail by hand, so a change here has to be made there as well.
    return Regex("(?<![\\p{L}])(" + alternation(names) + ")(?:['\u2019]s? [a-z]+)? (?:" + verbs + ")\\b");
  }
  // Neither side may touch a letter or digit, so "Niger" is not found in "Nigeria".
  return Regex("(?<![\\p{L}\\p{N}])(?:" + alternation(names) + ")(?![\\p{L}\\p{N}])",
               {.caseInsensitive = pattern == NamePattern::places});
}

const Regex& regexFor(NamePattern pattern) {
  static const std::array<Regex, 4> patterns = {compile(NamePattern::places), compile(NamePattern::placesCaseSensitive),
                                                compile(NamePattern::organisations), compile(NamePattern::speakers)};
  return patterns[static_cast<size_t>(pattern)];
}

// ---- The matcher: a trie over the names' code points (case-folded for the case-insensitive
// pattern), each terminal holding the name's place in the alternation ----

class NameTrie {
 public:
  static constexpr int32_t kNone = -1;

  // Node 0 is the root. No node has the root as a child, which is why child() can return 0 for "no
  // such child".
  NameTrie(const std::vector<std::string>& names, bool foldCase) : foldCase_(foldCase) {
    nodes_.emplace_back();
    for (size_t index = 0; index < names.size(); ++index) {
      std::u32string key = foldCase ? folded(text::toUTF32(names[index])) : text::toUTF32(names[index]);
      uint32_t node = 0;
      for (char32_t c : key) node = childOrAdd(node, c);
      // Two names can fold to the same key. The first keeps the terminal, since the earlier
      // alternative would also win in the expression.
      if (nodes_[node].terminal == kNone) nodes_[node].terminal = static_cast<int32_t>(index);
    }
    // child() searches by halves and needs sorted children. While names are being added they are
    // unsorted, so childOrAdd looks through them one by one.
    for (auto& node : nodes_) std::sort(node.children.begin(), node.children.end());
  }

  bool foldCase() const { return foldCase_; }

  // Full case folding of each code point, as ICU folds literal text and input.
  static std::u32string folded(std::u32string_view cps) {
    std::u32string out;
    for (char32_t c : cps) appendFolded(out, c);
    return out;
  }

  static void appendFolded(std::u32string& out, char32_t c) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      return;
    }
    icu::UnicodeString s(static_cast<UChar32>(c));
    s.foldCase(U_FOLD_CASE_DEFAULT);
    for (int32_t i = 0; i < s.length();) {
      UChar32 f = s.char32At(i);
      out.push_back(static_cast<char32_t>(f));
      i += U16_LENGTH(f);
    }
  }

  uint32_t child(uint32_t node, char32_t c) const {
    const auto& children = nodes_[node].children;
    // Pairing with 0 sorts before any real link, as those start at 1, so the search lands on the
    // entry for `c` if there is one.
    auto it = std::lower_bound(children.begin(), children.end(), std::make_pair(c, uint32_t{0}));
    return it != children.end() && it->first == c ? it->second : 0;
  }

  int32_t terminal(uint32_t node) const { return nodes_[node].terminal; }

 private:
  struct Node {
    std::vector<std::pair<char32_t, uint32_t>> children;
    int32_t terminal = kNone;
  };

  uint32_t childOrAdd(uint32_t node, char32_t c) {
    for (const auto& [letter, next] : nodes_[node].children) {
      if (letter == c) return next;
    }
    // Nodes are named by index, not by pointer, because adding one may move the whole vector. The
    // index has to be read before the new node is added.
    auto next = static_cast<uint32_t>(nodes_.size());
    nodes_[node].children.emplace_back(c, next);
    nodes_.emplace_back();
    return next;
  }

  bool foldCase_;
  std::vector<Node> nodes_;
};

struct Matchers {
  std::array<std::unique_ptr<NameTrie>, 4> tries;
  icu::UnicodeSet lettersOrDigits;         // [\p{L}\p{N}]
  icu::UnicodeSet lettersOrDigitsAnyCase;  // the same closed over case, as a case-insensitive pattern reads it
  icu::UnicodeSet letters;                 // [\p{L}]
  icu::UnicodeSet wordCharacters;          // what \b counts as a word character
  icu::UnicodeSet ignoredAtBoundaries;     // Grapheme_Extend and format characters, passed over by \b
};

const Matchers& matchers() {
  static const Matchers m = [] {
    Matchers out;
    const auto& names = allNames();
    out.tries[0] = std::make_unique<NameTrie>(names[0], true);
    out.tries[1] = std::make_unique<NameTrie>(names[1], false);
    out.tries[2] = std::make_unique<NameTrie>(names[2], false);
    out.tries[3] = std::make_unique<NameTrie>(names[3], false);
    UErrorCode status = U_ZERO_ERROR;
    out.lettersOrDigits.applyPattern(u"[\\p{L}\\p{N}]", status);
    out.lettersOrDigitsAnyCase = out.lettersOrDigits;
    // Adds characters that are no letters themselves but share a case form with one, such as
    // U+0345, which folds to the Greek iota. It has to happen before the freeze below, after which
    // a set can no longer change.
    out.lettersOrDigitsAnyCase.closeOver(USET_CASE_INSENSITIVE);
    out.letters.applyPattern(u"[\\p{L}]", status);
    out.wordCharacters.applyPattern(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]", status);
    out.ignoredAtBoundaries.applyPattern(u"[\\p{Grapheme_Extend}\\p{Cf}]", status);
    for (auto* set : {&out.lettersOrDigits, &out.lettersOrDigitsAnyCase, &out.letters, &out.wordCharacters,
                      &out.ignoredAtBoundaries}) {
      set->freeze();
    }
    return out;
  }();
  return m;
}

bool inSet(const icu::UnicodeSet& set, char32_t c) { return set.contains(static_cast<UChar32>(c)) != 0; }

// \b after a position, as ICU decides it.
bool isWordBoundary(const Matchers& m, const std::u32string& cps, size_t pos) {
  bool here = false;
  if (pos < cps.size()) {
    // Such a character belongs to the one before it, so no word ends between them: "said" followed
    // by a combining accent is not the verb "said".
    if (inSet(m.ignoredAtBoundaries, cps[pos])) return false;
    here = inSet(m.wordCharacters, cps[pos]);
  }
  bool before = false;
  for (size_t j = pos; j > 0; --j) {
    if (!inSet(m.ignoredAtBoundaries, cps[j - 1])) {
      before = inSet(m.wordCharacters, cps[j - 1]);
      break;
    }
  }
  // Both ends of the text count as non-word. In "said." position 4 has "d" before it and "." after
  // it, so it is a boundary; in "saids" both are word characters and it is not.
  return here != before;
}

// The end of the speaker's tail starting at `at` (after the name), or npos.
size_t speakerTail(const Matchers& m, const std::u32string& cps, size_t at) {
  // Expects exactly one space at `p`. The boundary test after the verb keeps "sent" from matching
  // the start of "sentenced".
  auto verbAfterSpace = [&](size_t p) -> size_t {
    if (p >= cps.size() || cps[p] != U' ') return std::u32string::npos;
    ++p;
    for (std::string_view verb : kVerbs) {
      if (cps.size() - p < verb.size()) continue;
      bool same = true;
      for (size_t k = 0; k < verb.size() && same; ++k) same = cps[p + k] == static_cast<char32_t>(verb[k]);
      if (same && isWordBoundary(m, cps, p + verb.size())) return p + verb.size();
    }
    return std::u32string::npos;
  };
  auto lowerWordThenVerb = [&](size_t p) -> size_t {
    if (p >= cps.size() || cps[p] != U' ') return std::u32string::npos;
    size_t q = p + 1;
    while (q < cps.size() && cps[q] >= U'a' && cps[q] <= U'z') ++q;
    // At least one letter is required. Trying a shorter word is pointless, as a letter and not the
    // needed space would follow it.
    if (q == p + 1) return std::u32string::npos;
    return verbAfterSpace(q);
  };
  // Follows the expression's order: possessive with "s", possessive without it, then no
  // possessive. In "Iran's ministry said" the tail starts at 4, the word covers 7 to 14, the verb
  // 16 to 19, and 20 is returned.
  if (at < cps.size() && (cps[at] == U'\'' || cps[at] == U'\u2019')) {
    size_t p = at + 1;
    if (p < cps.size() && cps[p] == U's') {
      if (size_t end = lowerWordThenVerb(p + 1); end != std::u32string::npos) return end;
    }
    if (size_t end = lowerWordThenVerb(p); end != std::u32string::npos) return end;
  }
  return verbAfterSpace(at);
}

}  // namespace

const std::vector<std::string>& patternNames(NamePattern pattern) { return allNames()[static_cast<size_t>(pattern)]; }

std::vector<NameMatch> findNamesByRegex(NamePattern pattern, std::string_view input) {
  std::vector<NameMatch> out;
  // The reported offsets count bytes of the repaired text, which is the input itself when that is
  // valid UTF-8. findNames does the same.
  const std::string repaired = text::isValidUTF8(input) ? std::string(input) : text::repairUTF8(input);
  const size_t group = pattern == NamePattern::speakers ? 1 : 0;
  for (const RegexMatch& found : regexFor(pattern).findAll(repaired)) {
    NameMatch match;
    match.begin = found.groups[0]->begin;
    match.end = found.groups[0]->end;
    match.name = found.text(group);
    out.push_back(std::move(match));
  }
  return out;
}

std::vector<NameMatch> findNames(NamePattern pattern, std::string_view input) {
  std::vector<NameMatch> out;
  const Matchers& m = matchers();
  const NameTrie& trie = *m.tries[static_cast<size_t>(pattern)];
  // Declared out here because `body` may point into it until the last match is copied.
  std::string repaired;
  std::string_view body = input;
  if (!text::isValidUTF8(input)) {
    repaired = text::repairUTF8(input);
    body = repaired;
  }
  const Decoded d = decode(body);
  const std::u32string& cps = d.cps;
  const size_t n = cps.size();

  // The text as the trie reads it: folded for the case-insensitive pattern, each folded code
  // point knowing the code point it came from.
  std::u32string folded;
  std::vector<uint32_t> owner;
  std::vector<uint32_t> foldStart(n + 1);
  if (trie.foldCase()) {
    folded.reserve(n);
    owner.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      foldStart[i] = static_cast<uint32_t>(folded.size());
      NameTrie::appendFolded(folded, cps[i]);
      owner.resize(folded.size(), static_cast<uint32_t>(i));
    }
    foldStart[n] = static_cast<uint32_t>(folded.size());
  }

  const icu::UnicodeSet& before = pattern == NamePattern::speakers ? m.letters
                                  : pattern == NamePattern::places ? m.lettersOrDigitsAnyCase
                                                                   : m.lettersOrDigits;
  const bool lookAhead = pattern != NamePattern::speakers;
  std::vector<std::pair<int32_t, size_t>> candidates;  // (place in the alternation, end)

  size_t i = 0;
  while (i < n) {
    // Stands for the expression's look-behind. The start of the text always qualifies.
    if (i > 0 && inSet(before, cps[i - 1])) {
      ++i;
      continue;
    }
    candidates.clear();
    uint32_t node = 0;
    if (trie.foldCase()) {
      for (size_t k = foldStart[i]; k < folded.size(); ++k) {
        node = trie.child(node, folded[k]);
        if (node == 0) break;
        bool atBoundary = k + 1 == folded.size() || owner[k + 1] != owner[k];
        if (!atBoundary || trie.terminal(node) == NameTrie::kNone) continue;
        size_t end = owner[k] + 1;
        // The walk goes on after a refused end, because a longer name may still fit from the same
        // start.
        if (lookAhead && end < n && inSet(before, cps[end])) continue;
        candidates.emplace_back(trie.terminal(node), end);
      }
    } else {
      for (size_t k = i; k < n; ++k) {
        node = trie.child(node, cps[k]);
        if (node == 0) break;
        if (trie.terminal(node) == NameTrie::kNone) continue;
        size_t end = k + 1;
        if (lookAhead && end < n && inSet(before, cps[end])) continue;
        candidates.emplace_back(trie.terminal(node), end);
      }
    }
    if (candidates.empty()) {
      ++i;
      continue;
    }
    // The walk finds names by growing length, but the expression prefers the earliest alternative,
    // so the candidates are put in list order before one is chosen.
    std::sort(candidates.begin(), candidates.end());
    size_t nameEnd = std::u32string::npos;
    size_t matchEnd = std::u32string::npos;
    for (const auto& [index, end] : candidates) {
      if (!lookAhead) {
        size_t tail = speakerTail(m, cps, end);
        // A speaker without a tail gives way to the next candidate, as the expression would
        // backtrack to a later alternative. `nameEnd` is set only on success, which is what the
        // test after the loop relies on.
        if (tail == std::u32string::npos) continue;
        matchEnd = tail;
      } else {
        matchEnd = end;
      }
      nameEnd = end;
      break;
    }
    if (nameEnd == std::u32string::npos) {
      ++i;
      continue;
    }
    NameMatch match;
    match.begin = d.offsets[i];
    // For speakers the range includes the possessive and the verb, while `name` stops at the end
    // of the name itself, spelled as in the text and not as in the list.
    match.end = d.offsets[matchEnd];
    match.name = std::string(body.substr(d.offsets[i], d.offsets[nameEnd] - d.offsets[i]));
    out.push_back(std::move(match));
    // Matches do not overlap. A match holds at least one code point, so this always moves forward.
    i = matchEnd;
  }
  return out;
}

}  // namespace drovi::Places
