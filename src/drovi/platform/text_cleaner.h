#pragma once
// Markup text to plain text, for display and for messages made from web pages. (The date
// reading of feeds, TextCleaner::date, needs the records' date reading and lives with the
// feed reader: intake/feed_dates.h.)
//
// Thread safety: pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace drovi::TextCleaner {

// Plain text of `text`, in this order: every markup tag ("<", one or more characters other
// than ">", then ">") becomes one space; the 21 common character references are replaced
// one after another ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#39;", "&nbsp;" as a
// space, the curly quotes named and numeric as straight quotes, the en and em dashes named
// and numeric as "-", the ellipsis named and numeric as "..."); any other decimal reference
// ("&#" digits ";") becomes one space; every run of white space becomes one space; white
// space is trimmed from both ends. Ill-formed UTF-8 is repaired first. Done in one pass over
// the text, with the result of the steps one after another. Never fails; an empty text gives
// an empty text.
std::string plain(std::string_view text);

}  // namespace drovi::TextCleaner
