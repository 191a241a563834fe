#pragma once
// Text from outside the program (feeds, searches, harvest files, webhook pushes, markets,
// model answers, tools' output) made safe to store and to show: control characters
// removed and the size bounded.
//
// Control characters: C0 controls (U+0000..U+001F) other than the line feed and the tab,
// DEL (U+007F) and the C1 controls (U+0080..U+009F, in UTF-8 "\xC2\x80".."\xC2\x9F") are
// dropped, the carriage return too, so that "\r\n" line ends become "\n" (and the "\r"
// left on a line that was split at "\n" goes). Only the control itself goes: what followed an escape character stays as
// text
// ("\x1b[2J" gives "[2J", "\x1b]0;x\x07" gives "]0;x"), which no terminal acts on once the
// escape is gone. Ill-formed UTF-8 is repaired first (each ill-formed sequence as U+FFFD),
// so a stray C1 byte can never reach a terminal either.
//
// Cutting: a text over its cap is cut at a user-perceived character (grapheme cluster)
// boundary, never inside a UTF-8 sequence, and ends with the cut mark "…" (U+2026), so that
// a reader sees that it was cut; the mark counts toward the cap.
//
// Thread safety: pure functions, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace drovi::outside_text {

// What ends a text that was cut.
inline constexpr std::string_view kCutMark = "\u2026";

// The caps of outside texts where they are stored, in bytes of UTF-8 (the mark included).
// Names, labels, categories, models and source names: one line.
inline constexpr std::size_t kNameBytes = 512;
// Titles and headlines.
inline constexpr std::size_t kTitleBytes = 2 * 1024;
// Question texts (a question, not its criteria).
inline constexpr std::size_t kQuestionBytes = 4 * 1024;
// Summaries, criteria, notes, error texts and each text inside a model's answer.
inline constexpr std::size_t kSummaryBytes = 16 * 1024;
// A model's judgement or a rationale.
inline constexpr std::size_t kJudgementBytes = 32 * 1024;
// A stored signal body (which is also cut to its first 4,000 characters).
inline constexpr std::size_t kBodyBytes = 64 * 1024;

// True when `text` is well-formed UTF-8 without any control character that withoutControls
// removes or changes (so withoutControls(text) == text). Reads ASCII eight bytes at a time.
bool isClean(std::string_view text);

// `text` repaired and without control characters, as described above.
std::string withoutControls(std::string_view text);

// True when `text` holds any control character at all: a C0 control (the line feed, the
// carriage return and the tab included), DEL or a C1 control. A text that goes into a request
// line or header, a file name or one line of a report must hold none.
bool holdsControl(std::string_view text);

// True when `text` holds a character that breaks a line or turns the direction of the text
// without being a control: the line and paragraph separators (U+2028, U+2029) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069). A
// setting's text must hold none: it would split or reorder the lines it is shown in.
bool holdsLayoutControl(std::string_view text);

// `text` as one line: repaired, every run of blanks and control characters (line breaks and
// tabs included) made one space, and none left at either end.
std::string oneLine(std::string_view text);

// True when `text` holds a bidirectional control: the Arabic letter mark (U+061C), the
// left-to-right and right-to-left marks (U+200E, U+200F), the embeddings and overrides
// (U+202A to U+202E) or the isolates (U+2066 to U+2069). On a terminal one turns the
// direction of the rest of the line it is written on.
bool holdsBidiControl(std::string_view text);

// `text` as a command writes it to the terminal: withoutControls(text), each tab made a blank
// and without bidirectional controls (see holdsBidiControl). Line feeds stay: a text of
// several lines is shown on several lines. Every line the programs print goes through it
// (startup's printLine), so that no text from outside (a model's answer, a site's title, an
// error text) can act on the terminal or turn a line around, however it was stored.
std::string forTerminal(std::string_view text);

// `text` for its place on one line of a listing, a report or a log: forTerminal(text) with
// every run of blanks and line breaks (line feeds, U+2028, U+2029) made one space and none
// left at either end, as oneLine does. A question's text with a line feed in it is listed on
// one line.
std::string inOneLine(std::string_view text);

// withoutControls(text), then cut to at most `maxBytes` bytes ending with kCutMark when it
// is longer (a cap smaller than the mark gives the longest prefix that fits, without mark).
std::string cleanOutsideText(std::string_view text, std::size_t maxBytes);

// The first `maxCharacters` user-perceived characters of `text`; when it has more, the first
// maxCharacters - 1 followed by kCutMark. Controls are not touched here.
std::string cutCharacters(std::string_view text, std::size_t maxCharacters);

}  // namespace drovi::outside_text
