/*
 * Runs ICU's UTF-16 regular expressions over UTF-8 text and gives the results back as UTF-8 with
 * byte offsets. A matching call first wraps its text in a RegexSubject, then makes a matcher of
 * its own over it, so concurrent calls share just the compiled pattern and its source, which they
 * only read. findNext moves the matcher on, and RegexSubject::match has to read the groups before
 * the next step replaces them. ICU reports failure through status codes, which become RegexError
 * here.
 */
#include "drovi/platform/regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <climits>
#include <utility>

#include "drovi/platform/text.h"

namespace drovi {

// Defined here so that readers of the header need no ICU headers.
struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

std::string quotedPattern(const std::string& pattern) { return "\"" + pattern + "\""; }

// A text as a pattern is matched against it: well-formed UTF-8 (repaired when it was not) in
// UTF-16 for ICU, and the way back from ICU's UTF-16 indexes to byte offsets.
class RegexSubject {
 public:
  explicit RegexSubject(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
      throw RegexError("The text is too long for a regular expression (over 2 GiB)");
    }
    if (text::isValidUTF8(text)) {
      // A view, not a copy: the caller's text has to stay alive as long as the subject.
      utf8_ = text;
    } else {
      repaired_ = text::repairUTF8(text);
      utf8_ = repaired_;
    }
    utf16_ = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8_.data(), static_cast<int32_t>(utf8_.size())));
  }
  // A copy's utf8_ could still point into the repaired_ of the original.
  RegexSubject(const RegexSubject&) = delete;
  RegexSubject& operator=(const RegexSubject&) = delete;

  const icu::UnicodeString& utf16() const { return utf16_; }

  // The byte offset in the UTF-8 text of UTF-16 index `index` (a code point boundary).
  std::size_t byteOffset(int32_t index) {
    // The table is built on first use, so a text without a match never pays for it. For "aé😀" the
    // characters take 1, 2 and 4 bytes and 1, 1 and 2 UTF-16 units, which gives {0, 1, 3, 0, 7}.
    // Entry 3 falls inside the surrogate pair and keeps its filler 0, which is why only code point
    // boundaries may be asked for.
    if (byteAt_.empty()) {
      byteAt_.resize(static_cast<std::size_t>(utf16_.length()) + 1, 0);
      std::size_t bytes = 0;
      for (int32_t i = 0; i < utf16_.length();) {
        const UChar32 c = utf16_.char32At(i);
        byteAt_[static_cast<std::size_t>(i)] = bytes;
        bytes += static_cast<std::size_t>(U8_LENGTH(c));
        i += U16_LENGTH(c);
      }
      // The extra last entry serves a match that ends at the end of the text; for an empty text it
      // is the only one.
      byteAt_.back() = bytes;
    }
    return byteAt_[static_cast<std::size_t>(index)];
  }

  // The groups of the match `matcher` has just found.
  RegexMatch match(const icu::RegexMatcher& matcher, const std::string& pattern) {
    RegexMatch out;
    const int32_t count = matcher.groupCount();
    out.groups.reserve(static_cast<std::size_t>(count) + 1);
    // groupCount leaves out group 0, the whole match, hence the <=.
    for (int32_t group = 0; group <= count; ++group) {
      UErrorCode status = U_ZERO_ERROR;
      const int32_t start = matcher.start(group, status);
      const int32_t end = matcher.end(group, status);
      if (U_FAILURE(status)) {
        throw RegexError("Reading a match of the regular expression " + quotedPattern(pattern) +
                         " failed: " + u_errorName(status));
      }
      // ICU gives -1 for a group that took no part. An empty entry holds its place so that later
      // groups keep their numbers; a group that matched nothing has start equal to end and still
      // gets a RegexGroup.
      if (start < 0) {
        out.groups.emplace_back();
        continue;
      }
      const std::size_t begin = byteOffset(start);
      const std::size_t stop = byteOffset(end);
      out.groups.push_back(RegexGroup{begin, stop, std::string(utf8_.substr(begin, stop - begin))});
    }
    return out;
  }

 private:
  std::string repaired_;
  std::string_view utf8_;
  icu::UnicodeString utf16_;
  std::vector<std::size_t> byteAt_;  // made at the first match
};

// A matcher of `pattern` over `subject`, which must outlive it.
std::unique_ptr<icu::RegexMatcher> matcherOver(const icu::RegexPattern& compiled, const RegexSubject& subject,
                                               const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the subject's UTF-16 string instead of copying it.
  std::unique_ptr<icu::RegexMatcher> matcher(compiled.matcher(subject.utf16(), status));
  if (U_FAILURE(status) || matcher == nullptr) {
    throw RegexError("Matching the regular expression " + quotedPattern(pattern) +
                     " failed: " + u_errorName(U_FAILURE(status) ? status : U_MEMORY_ALLOCATION_ERROR));
  }
  return matcher;
}

// The next match of `matcher`: false when there is none, RegexError when ICU fails.
bool findNext(icu::RegexMatcher& matcher, const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  const bool found = matcher.find(status);
  // find also returns false when it fails, so the status is checked before false may mean "no more
  // matches".
  if (U_FAILURE(status)) {
    throw RegexError("Matching the regular expression " + quotedPattern(pattern) + " failed: " + u_errorName(status));
  }
  return found;
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : source_(pattern) {
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw RegexError("The regular expression is too long (over 2 GiB)");
  }
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  auto compiled = std::make_unique<Compiled>();
  compiled->pattern.reset(
      icu::RegexPattern::compile(source, options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
  // A null pattern with a successful status is reported as a failed allocation.
  if (U_FAILURE(status) || compiled->pattern == nullptr) {
    std::string reason = "The regular expression " + quotedPattern(source_) +
                         " is not valid: " + u_errorName(U_FAILURE(status) ? status : U_MEMORY_ALLOCATION_ERROR);
    // The line is named only from the second on; a one-line pattern gets just the offset.
    if (where.line > 1) reason += " on line " + std::to_string(where.line);
    if (where.offset >= 0) reason += " at offset " + std::to_string(where.offset);
    throw RegexError(reason);
  }
  compiled_ = std::move(compiled);
}

// The destructor and moves are defaulted here, where Compiled is complete, as unique_ptr needs
// that to delete it.
Regex::~Regex() = default;
// Leaves the source object's compiled_ null, and the matching methods dereference it unchecked:
// assign to that object before matching with it again.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::find(std::string_view text) const {
  RegexSubject subject(text);
  const std::unique_ptr<icu::RegexMatcher> matcher = matcherOver(*compiled_->pattern, subject, source_);
  if (!findNext(*matcher, source_)) return std::nullopt;
  return subject.match(*matcher, source_);
}

std::vector<RegexMatch> Regex::findAll(std::string_view text) const {
  RegexSubject subject(text);
  const std::unique_ptr<icu::RegexMatcher> matcher = matcherOver(*compiled_->pattern, subject, source_);
  // The loop ends even for patterns that match nothing: "a*" over "baa" gives an empty match at 0,
  // "aa" at 1 to 3 and an empty match at 3.
  std::vector<RegexMatch> out;
  while (findNext(*matcher, source_)) out.push_back(subject.match(*matcher, source_));
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  if (replacement.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw RegexError("The replacement is too long for a regular expression (over 2 GiB)");
  }
  RegexSubject subject(text);
  const std::unique_ptr<icu::RegexMatcher> matcher = matcherOver(*compiled_->pattern, subject, source_);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString replaced = matcher->replaceAll(
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size()))),
      status);
  // A replacement naming a group the pattern lacks also ends here.
  if (U_FAILURE(status)) {
    throw RegexError("Replacing the matches of the regular expression " + quotedPattern(source_) + " with \"" +
                     std::string(replacement) + "\" failed: " + u_errorName(status));
  }
  // The whole text is converted back, so ill-formed input comes out repaired even where nothing
  // matched.
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

}  // namespace drovi
