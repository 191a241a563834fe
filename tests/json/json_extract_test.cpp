/*
 * Checks how JSON arrays and objects are found inside free text, first with written cases and then
 * against a slow reference built here. The reference splits a text into grapheme clusters, looks
 * for the bracket that closes a given start and hands the span to the JSON parser. slowAll
 * collects the values from left to right, while slowFirst first removes reasoning blocks and tries
 * the whole text. Random texts go through both readings, and the results are compared as compact
 * text.
 */
#include "drovi/json/json_extract.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace drovi {
namespace {

// An Extend or SpacingMark character joins the character before it and a Prepend character joins
// the one after it. A bracket next to one is therefore part of a longer cluster and no longer
// equals a plain bracket.
const std::string kAcute = "\xcc\x81";            // U+0301 COMBINING ACUTE ACCENT (Extend)
const std::string kPrepend = "\xd8\x80";          // U+0600 ARABIC NUMBER SIGN (Prepend)
const std::string kSpacingMark = "\xe0\xa4\xbe";  // U+093E DEVANAGARI SIGN AA (SpacingMark)

// Gives a missing value a text that no JSON value can have, so that "nothing" and a found value
// differ in a plain comparison.
std::string show(const std::optional<JSONValue>& v) { return v ? v->text() : "(nothing)"; }

// The marks around and after the values keep an empty list, "<>", and the borders between values
// visible in a failure.
std::string show(const std::vector<JSONValue>& vs) {
  std::string out = "<";
  for (const auto& v : vs) out += v.text() + ";";
  return out + ">";
}

struct FirstCase {
  const char* name;
  std::string text;
  std::optional<std::string> expected;  // compact JSON text, or nothing
};

// Three rules explain most rows. Tags are searched again after a removal, so "<thi" and "nk>" can
// join into a new block that goes too. A balanced span that does not parse is given up and the
// search goes on one character later, so an object nested in it can still be found. For the text
// that is too deep by one level, the second bracket therefore starts a value of exactly kMaxDepth
// levels.
TEST(FirstJSONTest, FindsTheAnswer) {
  const std::vector<FirstCase> cases = {
      {"reasoning block with a brace, then an object", "<think>maybe {x} or not</think>\n{\"p\": 0.4}", R"({"p":0.4})"},
      {"unclosed reasoning block keeps its content", "<think>draft {\"p\": 0.2} still thinking", R"({"p":0.2})"},
      {"blocks removed repeatedly", "<think>[1]</think><think>[2]</think> {\"a\":1}", R"({"a":1})"},
      {"tag joined across a removed block", "<thi<think>x</think>nk>[7]</think>{\"b\":2}", R"({"b":2})"},
      {"closing tag first stops the removal", "</think> [3] <think>[4]</think>", "[3]"},
      {"code fence", "Here you go:\n```json\n{\"answer\": \"yes\", \"n\": [1, 2]}\n```\nDone.",
       R"({"answer":"yes","n":[1,2]})"},
      {"only a number", "42", std::nullopt},
      {"only a quoted text", "\"just text\"", std::nullopt},
      {"array with blanks and line breaks around", " \n [1, 2]\n\t ", "[1,2]"},
      {"whole text with Unicode spaces around", "\xc2\xa0\xe3\x80\x80{\"a\":true}\xe2\x80\xa8", R"({"a":true})"},
      {"closing brace inside a quoted text", "Result: {\"note\": \"a } here\", \"v\": 1} and more",
       R"({"note":"a } here","v":1})"},
      {"escaped quote inside a quoted text", R"(x {"q": "say \"}\" now"} y)", R"({"q":"say \"}\" now"})"},
      {"a bad brace pair, then a good object", "{bad} then {\"ok\": true}", R"({"ok":true})"},
      {"an earlier array wins over the object", "See [1] for details. {\"p\": 0.5}", "[1]"},
      {"brackets of both kinds count alike", "[1} then {\"a\":[2]}", R"({"a":[2]})"},
      {"object inside a failing span is still found", "{\"a\": {\"b\": 1},} ", R"({"b":1})"},
      {"single quotes mean nothing", "{'a': 1} {\"a\": 2}", R"({"a":2})"},
      {"no JSON at all", "I cannot answer that.", std::nullopt},
      {"empty text", "", std::nullopt},
      {"unbalanced", "{{{[[[\"", std::nullopt},
      {"too deep to build is skipped",
       std::string(JSONValue::kMaxDepth + 1, '[') + std::string(JSONValue::kMaxDepth + 1, ']') + " {\"x\":1}",
       std::string(JSONValue::kMaxDepth, '[') + std::string(JSONValue::kMaxDepth, ']')},
      // A bracket or quote followed by a combining mark is another character.
      {"brace with a combining mark is no bracket", "{" + kAcute + "\"a\":1} [5]", "[5]"},
      {"quote with a combining mark does not start a text", "note [\"" + kAcute + "\"] and [2]", "[2]"},
      {"bracket after a prepended mark is no bracket", "x " + kPrepend + "[1] [2]", "[2]"},
      {"closing bracket with a spacing mark does not close", "a {\"k\":1}" + kSpacingMark + " [3]", "[3]"},
      {"ill-formed UTF-8 reads as U+FFFD", "ok {\"a\":\"\xff\"}", "{\"a\":\"\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    const auto got = JSONExtract::firstJSON(c.text);
    if (c.expected)
      EXPECT_EQ(show(got), *c.expected) << c.name;
    else
      EXPECT_FALSE(got.has_value()) << c.name << ": " << show(got);
  }
}

struct AllCase {
  const char* name;
  std::string text;
  std::vector<const char*> expected;
};

// Unlike the search for the first value, this one keeps reasoning blocks and does not try the text
// as a whole. After a value it goes on behind it, so "[[1],[2]] [3]" gives two values and not the
// inner arrays as well.
TEST(AllJSONTest, FindsEveryValueInOrder) {
  const std::vector<AllCase> cases = {
      {"two objects on two lines", "{\"a\":1}\n{\"b\":2}", {R"({"a":1})", R"({"b":2})"}},
      {"trailing comma gives only the nested objects",
       "{\"x\": {\"a\": 1}, \"y\": {\"b\": [2]},}",
       {R"({"a":1})", R"({"b":[2]})"}},
      {"goes on after a span, not into it", "[[1],[2]] [3]", {"[[1],[2]]", "[3]"}},
      {"reasoning blocks are not removed", "<think>{\"t\":1}</think>{\"u\":2}", {R"({"t":1})", R"({"u":2})"}},
      {"brackets inside a quoted text are tried too", "\"[1]\" {\"s\": \"{2}\"}", {"[1]", R"({"s":"{2}"})"}},
      {"a quote with a combining mark hides a valid array", "[\"" + kAcute + "\"]", {}},
      {"nothing", "no json here ] } [", {}},
  };
  for (const auto& c : cases) {
    std::vector<JSONValue> expected;
    // Parsed and printed again, so that the expected text takes the same compact form as the
    // result.
    for (const char* e : c.expected) expected.push_back(JSONValue::parse(e));
    EXPECT_EQ(show(JSONExtract::allJSON(c.text)), show(expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// A literal, slow reading of the extraction rules, character by character over ICU's
// grapheme clusters. The fast scan (one pass for matching ends, remembered outcomes of
// nested values) must agree with it on every text.

std::vector<std::string> clusters(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the string's bytes in place, so s has to outlive it, and its positions are
  // byte offsets that can be used in substr directly.
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  // Made once: building a break iterator is far slower than using one.
  static const std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The iterator is shared by all calls and still refers to the text of the call before, so the
  // new text has to be set before first(). Sharing also means that one thread at a time may use
  // this function.
  it->setText(ut, status);
  std::vector<std::string> out;
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    out.push_back(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  utext_close(ut);
  return out;
}

// Expects an opening bracket at from, which brings the depth to 1; the end is where it returns to
// 0. Both kinds of bracket count alike, so "[1}" is a span, and rejecting it is left to the
// parser. Brackets inside quoted text are skipped.
std::optional<size_t> slowMatchingEnd(const std::vector<std::string>& cs, size_t from) {
  int depth = 0;
  bool inText = false, escape = false;
  for (size_t i = from; i < cs.size(); ++i) {
    const std::string& c = cs[i];
    if (inText) {
      // A backslash covers the one cluster after it, so an escaped quote does not end the text.
      // Outside quoted text a backslash has no meaning here.
      if (escape)
        escape = false;
      else if (c == "\\")
        escape = true;
      else if (c == "\"")
        inText = false;
    } else if (c == "\"") {
      inText = true;
    } else if (c == "{" || c == "[") {
      ++depth;
    } else if (c == "}" || c == "]") {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// Gives the value that starts at cluster x, or nothing when there is no bracket, no matching end
// or no valid JSON. end is already set before parsing, so a caller may use it just when a value
// came back.
std::optional<JSONValue> slowSpan(const std::vector<std::string>& cs, size_t x, size_t& end) {
  if (cs[x] != "{" && cs[x] != "[") return std::nullopt;
  const auto e = slowMatchingEnd(cs, x);
  if (!e) return std::nullopt;
  std::string span;
  for (size_t i = x; i <= *e; ++i) span += cs[i];
  try {
    end = *e;
    return JSONValue::parse(span);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

std::vector<JSONValue> slowAll(const std::string& s) {
  const auto cs = clusters(s);
  std::vector<JSONValue> out;
  for (size_t x = 0; x < cs.size(); ++x) {
    size_t end = 0;
    if (auto v = slowSpan(cs, x, end)) {
      out.push_back(*v);
      // The loop's own step then moves past the closing bracket. After a failed span x grows by
      // one instead, which is how objects nested in a broken one are found.
      x = end;
    }
  }
  return out;
}

// Takes its own copy of the text because the blocks are cut out of it.
std::optional<JSONValue> slowFirst(std::string s) {
  for (;;) {
    const size_t open = s.find("<think>"), close = s.find("</think>");
    // Looks at the first tag of each kind, starting again from the front after a removal. A
    // closing tag before the first opening one ends the removal for good, even if a complete block
    // follows. The 8 below is the length of the closing tag.
    if (open == std::string::npos || close == std::string::npos || open >= close) break;
    s.erase(open, close + 8 - open);
  }
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  if (b != std::string::npos) {
    try {
      // Trying the whole text first matters for valid JSON that the cluster scan cannot see, such
      // as an array whose opening quote carries a combining mark. A bare number or quoted text
      // parses too but is no answer, so the scan still follows.
      JSONValue v = JSONValue::parse(s.substr(b, e - b + 1));
      if (v.kind() == JSONValue::Kind::Array || v.kind() == JSONValue::Kind::Object) return v;
    } catch (const JSONParseError&) {
    }
  }
  const auto cs = clusters(s);
  for (size_t x = 0; x < cs.size(); ++x) {
    size_t end = 0;
    if (auto v = slowSpan(cs, x, end)) return v;
  }
  return std::nullopt;
}

// The pieces are brackets, quotes, escapes, marks and halves of tags, so that short random texts
// often hit the awkward cases. The fixed seed repeats the same texts with the same standard
// library, and the first difference stops the test and prints its text. Lengths start at 0, so
// empty texts are covered too.
TEST(JSONExtractAgreementTest, FastScanMatchesTheLiteralRulesOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "{",     "}",      "[",    "]",  "\"",   "\\",     ",",       ":",        " ",    "1",   "0",    "a",  "true",
      "\"k\"", "\"k\":", "-2.5", "\n", kAcute, kPrepend, "<think>", "</think>", "<thi", "nk>", "\\\"", "[]", "{}"};
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    for (int i = length(rng); i > 0; --i) s += pieces[pick(rng)];
    ASSERT_EQ(show(JSONExtract::allJSON(s)), show(slowAll(s))) << "text: " << s;
    ASSERT_EQ(show(JSONExtract::firstJSON(s)), show(slowFirst(s))) << "text: " << s;
  }
}

TEST(JSONExtractAgreementTest, HostileTextsGiveNothingWithoutHanging) {
  // Correctness on large unbalanced input; the speed is shown by bench_json_bench.
  std::string s;
  // The text contains no closing bracket at all, so none of its many starts has an end, however
  // the quotes and backslashes pair up.
  for (int i = 0; i < 5000; ++i) s += "{\"a\":[\"\\";
  EXPECT_FALSE(JSONExtract::firstJSON(s).has_value());
  EXPECT_TRUE(JSONExtract::allJSON(s).empty());
  // Here the brackets do balance, but the comma before the first closing one makes the innermost
  // array invalid and with it each array around it. A scan that read the rest of the text again
  // from each of the 50000 starts would take quadratic time.
  const std::string deep = std::string(50000, '[') + "1," + std::string(50000, ']');
  EXPECT_FALSE(JSONExtract::firstJSON(deep).has_value());
}

}  // namespace
}  // namespace drovi
