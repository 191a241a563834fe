#pragma once
// Markup text to plain text, for display and for messages made from web pages, and the
// reading of the many date spellings feeds use.
//
// Thread safety: pure functions, callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi {

class TextCleaner {
 public:
  TextCleaner() = delete;

  // Plain text of `text`, in this order: every markup tag ("<", one or more characters other
  // than ">", then ">") becomes one space; the 21 common character references are replaced
  // one after another ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#39;", "&nbsp;" as a
  // space, the curly quotes named and numeric as straight quotes, the en and em dashes named
  // and numeric as "-", the ellipsis named and numeric as "..."); any other decimal
  // reference ("&#" digits ";") becomes one space; every run of white space becomes one
  // space; white space is trimmed from both ends. Ill-formed UTF-8 is repaired first.
  // Never fails; an empty text gives an empty text.
  static std::string plain(std::string_view text);

  // The point in time a feed's date text names, or none. The text is trimmed of white
  // space and line breaks (empty: none). TimeUtil::parseDate's answer is taken when the
  // trimmed text is exactly ten characters (a bare day, midnight UTC) or its eleventh
  // character is "T" (or "t"): a day read from the front of a longer text such as
  // "2024-03-05 10:00:00" would lose its time. Otherwise these patterns are tried in order
  // (locale en_US_POSIX, zone UTC, the whole text matched):
  //   "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz",
  //   "EEE, d MMM yyyy HH:mm:ss Z", "dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm Z",
  //   "yyyy-MM-dd HH:mm:ss".
  static std::optional<TimePoint> date(std::string_view text);
};

}  // namespace drovi
