#pragma once
// Regular expressions on ICU (lookbehind, \p{L}, case-insensitive matching across Unicode):
// a pattern compiled once and matched against UTF-8 text as often as needed. ICU's syntax
// and its meaning of \w, \b and \s apply. (std::regex is not used: byte-based, slow and
// recursive.)
//
// Text: a text that is well-formed UTF-8 is matched as it is, and every offset of a match is
// a byte offset into it. One that is not is matched as text::repairUTF8 makes it (each
// ill-formed sequence one U+FFFD), and the offsets and texts of a match are of that form.
//
// Errors throw RegexError with ICU's name for the failure: a pattern that does not compile
// ("The regular expression \"(a\" is not valid: U_REGEX_MISMATCHED_PAREN at offset 2",
// the offset where ICU noticed, in UTF-16 units of the line), a match ICU cannot finish
// ("Matching the regular expression \"...\" failed: U_REGEX_STACK_OVERFLOW"), a text over
// 2 GiB, which ICU cannot index.
//
// Thread safety: a Regex does not change once made; any number of threads may match with
// one at the same time.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one group of a match lies in the text, in bytes, and its text.
struct RegexGroup {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

struct RegexMatch {
  // The whole match first, then each capturing group of the pattern in order; a group that
  // took no part in the match has none.
  std::vector<std::optional<RegexGroup>> groups;

  // Whether group `n` (0: the whole match) took part.
  bool has(std::size_t n) const { return n < groups.size() && groups[n].has_value(); }
  // The text of group `n`; empty when it took no part.
  std::string_view text(std::size_t n = 0) const { return has(n) ? std::string_view(groups[n]->text) : ""; }
};

struct RegexOptions {
  bool caseInsensitive = false;  // letters match either case (Unicode case folding)
};

class Regex {
 public:
  // Compiles `pattern` (UTF-8). Throws RegexError when it is not a valid expression.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The first match in `text`, or none.
  std::optional<RegexMatch> find(std::string_view text) const;
  // Every match in `text`, in order, each search going on where the last match ended (after
  // an empty match, one character later).
  std::vector<RegexMatch> findAll(std::string_view text) const;
  // `text` with every match replaced by `replacement`, in which "$n" stands for the text of
  // group n and a backslash takes the next character as it is.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

  // The pattern as given.
  const std::string& pattern() const { return source_; }

 private:
  struct Compiled;
  std::string source_;
  std::unique_ptr<const Compiled> compiled_;
};

}  // namespace drovi
