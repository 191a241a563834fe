/*
 * Checks how an HTTP request head is read, from single lines up to bytes arriving on a connection.
 * Table tests feed text to isHTTPRequestLine, parseRequestLine and parseHeaderLines, then to
 * parseRequestHead, which combines a request line with its headers. The scan test replays a
 * growing buffer through scanInSteps and compares the outcome and the step at which it came, and
 * the last test reads a body length out of parsed headers. Lines end at CRLF, so many rows place a
 * bare CR or LF where a looser reader would split.
 */
#include "drovi/net/request_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drovi {
namespace {

using HeadFields = std::vector<std::pair<std::string, std::string>>;

// A case's text with its line ends visible, for failure messages.
std::string shownHead(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else {
      shown += c;
    }
  }
  return shown;
}

TEST(RequestHeadTest, TellsRequestLinesFromOtherFirstLines) {
  struct Case {
    std::string line;
    bool requestLine;
  };
  // The version needs a digit right after "HTTP/", then takes digits and dots: 1.1.2 passes while
  // .1 and 1.x fail. "HTTP" itself must be in capitals, unlike the method.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", true},
      {"get /a?b=1 HTTP/1.0", true},         // the method's case is the sender's
      {"  GET   /   HTTP/1.1  ", true},      // runs of spaces, at either end too
      {"!#$%&'*+-.^_`|~09 * HTTP/2", true},  // every mark a method may hold
      {"GET / HTTP/1.1.2", true},            // digits and dots after a digit
      {"G(T / HTTP/1.1", false},             // marks outside the set
      {"GET: / HTTP/1.1", false},
      {"G\xc3\x89T / HTTP/1.1", false},  // a letter outside ASCII
      {"GET /", false},                  // no version
      {"GET", false},
      {"", false},
      {"GET / HTTP/", false},
      {"GET / HTTP/.1", false},
      {"GET / HTTP/1.x", false},
      {"GET / http/1.1", false},
      {"GET / HTTP/1.1 more", false},  // a fourth word
      {"GET\t/\tHTTP/1.1", false},     // a tab separates no words
      {"GET / HTTP/1.1\r", false},     // the line end belongs to no word
  };
  for (const Case& c : cases) EXPECT_EQ(isHTTPRequestLine(c.line), c.requestLine) << shownHead(c.line);
}

TEST(RequestHeadTest, ReadsTheMethodPathAndRawQueryOfARequestLine) {
  struct Case {
    std::string line;
    std::optional<RequestLine> parsed;
  };
  // Two words are enough here, so this parser accepts "GET /only", which has no version for
  // isHTTPRequestLine to accept. The target splits at its first "?": "/p?x?y" gives path "/p" and
  // query "x?y". Both "/p?" and "/only" give an empty query, so the result does not tell whether a
  // "?" was there.
  const std::vector<Case> cases = {
      {"GET /a?b=1&c=2 HTTP/1.1", RequestLine{"GET", "/a", "b=1&c=2"}},
      {"post /p?x?y HTTP/1.1", RequestLine{"post", "/p", "x?y"}},  // the query keeps a second "?"
      {"GET /p? HTTP/1.1", RequestLine{"GET", "/p", ""}},
      {"GET ?q HTTP/1.1", RequestLine{"GET", "", "q"}},
      {"  GET   /%2e%2e/x+y   HTTP/1.1", RequestLine{"GET", "/%2e%2e/x+y", ""}},  // nothing decoded
      {"GET /only", RequestLine{"GET", "/only", ""}},                             // the version is not read
      {"GET", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<RequestLine> parsed = parseRequestLine(c.line);
    // A mismatch ends the test here, so the code below never dereferences an empty optional; past
    // this line, an empty result means the expected one is empty too.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->method, c.parsed->method) << c.line;
    EXPECT_EQ(parsed->path, c.parsed->path) << c.line;
    EXPECT_EQ(parsed->query, c.parsed->query) << c.line;
  }
}

TEST(RequestHeadTest, SplitsHeaderLinesAtCRLFOnly) {
  struct Case {
    std::string lines;
    HeadFields fields;
  };
  // Neither a line without a colon nor a blank line stops the parse: the row with both still
  // yields "y" after "x". Ending at the blank line is therefore up to the caller. Names end at the
  // first colon, so "A: b: c" keeps "b: c" as its value.
  const std::vector<Case> cases = {
      {"Host: a\r\nAccept: */*", {{"host", "a"}, {"accept", "*/*"}}},
      {"X-A: one\nX-B: two", {{"x-a", "one\nX-B: two"}}},  // a bare LF ends no line
      {"X-A: one\rX-B: two", {{"x-a", "one\rX-B: two"}}},  // nor does a bare CR
      {"X: 1\r\nno colon here\r\n\r\nY: 2", {{"x", "1"}, {"y", "2"}}},
      {"X-Test: one\r\nx-test: two", {{"x-test", "one"}, {"x-test", "two"}}},  // repeats kept in order
      {"CoNtEnT-LeNgTh: 3", {{"content-length", "3"}}},
      {"Host : a", {{"host ", "a"}}},  // a space before the colon stays in the name
      {"A: \t b c \t ", {{"a", "b c"}}},
      {"A:", {{"a", ""}}},
      {": v", {{"", "v"}}},
      {"A: b: c", {{"a", "b: c"}}},
      {"A: \xc2\xa0x\xc2\xa0", {{"a", "\xc2\xa0x\xc2\xa0"}}},  // only spaces and tabs are trimmed
      {"A: x\n", {{"a", "x\n"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHeaderLines(c.lines).fields, c.fields) << shownHead(c.lines);
}

TEST(RequestHeadTest, OneHostHeaderNamesTheHostAndTwoNameNone) {
  struct Case {
    std::string lines;
    std::optional<std::string> host;
  };
  // No host and an empty host are different answers: a missing or repeated Host gives nullopt,
  // while "Host:" gives an empty string.
  const std::vector<Case> cases = {
      {"Host: 127.0.0.1:8788", "127.0.0.1:8788"},
      {"hOsT:  \tlocalhost \t\r\nAccept: */*", "localhost"},
      {"Accept: */*", std::nullopt},
      {"Host: 127.0.0.1\r\nHost: evil.example", std::nullopt},
      {"Host: a\r\nhost: a", std::nullopt},  // even when the two agree
      {"Host: a\r\nHost: b\r\nHost: a", std::nullopt},
      {"X-Host: a", std::nullopt},
      {"Host : a", std::nullopt},
      {"Host:", ""},
      {"Accept: */*\nHost: localhost", std::nullopt},                            // that Host is inside the Accept line
      {"Host: localhost\nHost: evil.example", "localhost\nHost: evil.example"},  // one line, one host
  };
  for (const Case& c : cases) EXPECT_EQ(parseHeaderLines(c.lines).host(), c.host) << shownHead(c.lines);

  // Lookups ignore the case of the name and keep the order of arrival. The views own no bytes, so
  // the headers stay in a variable while they are read.
  const RequestHeaders headers = parseHeaderLines("X-Test: one\r\nAccept: */*\r\nx-TEST: two");
  EXPECT_EQ(headers.values("X-TEST"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(headers.single("accept"), "*/*");
  EXPECT_EQ(headers.single("x-test"), std::nullopt);
  EXPECT_TRUE(headers.values("cookie").empty());
}

TEST(RequestHeadTest, ReadsAWholeHeadUpToItsBlankLine) {
  // "Body: not a header" has a colon and would parse as a field, so the two-field result shows
  // that header parsing stops at the CRLF CRLF.
  const std::optional<RequestHead> head =
      parseRequestHead("PUT /p?q=1 HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\nBody: not a header");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "PUT");
  EXPECT_EQ(head->path, "/p");
  EXPECT_EQ(head->query, "q=1");
  EXPECT_EQ(head->headers.fields, (HeadFields{{"host", "a"}, {"x", "1"}}));

  // Without a CRLF the whole text is the request line, and the headers come out empty instead of
  // the parse failing.
  const std::optional<RequestHead> bare = parseRequestHead("GET / HTTP/1.1");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->headers.fields.empty());

  // The request line is the text before the first CRLF, whatever follows.
  EXPECT_FALSE(parseRequestHead("GET\r\nHost: a"));
  EXPECT_FALSE(parseRequestHead("\r\nGET / HTTP/1.1"));
  EXPECT_FALSE(parseRequestHead(""));
  // Words split at spaces, so the LF stays inside the first word: "GET\n/" becomes the method and
  // the version slides into the path. The bare LF is not refused here; scanRequestHead has an
  // outcome of its own for it.
  const std::optional<RequestHead> bareLF = parseRequestHead("GET\n/ HTTP/1.1\r\nHost: a");
  ASSERT_TRUE(bareLF);
  EXPECT_EQ(bareLF->method, "GET\n/");
  EXPECT_EQ(bareLF->path, "HTTP/1.1");
  EXPECT_EQ(bareLF->headers.host(), "a");
}

// Lets a failed comparison print a name. With no default case, compilers that warn about unhandled
// enumerators can point here when a kind is added.
std::string scanKindName(HeadScan::Kind kind) {
  switch (kind) {
    case HeadScan::Kind::incomplete:
      return "incomplete";
    case HeadScan::Kind::complete:
      return "complete";
    case HeadScan::Kind::notHTTP:
      return "notHTTP";
    case HeadScan::Kind::bareLineFeed:
      return "bareLineFeed";
  }
  return "?";
}

// The scan after each of `steps` arrives, the bytes growing as a connection's buffer does;
// the last scan's outcome, and the step it came at (a scan that is not incomplete ends it).
struct Scanned {
  HeadScan scan;
  std::size_t step = 0;
};

Scanned scanInSteps(const std::vector<std::string>& steps) {
  std::string buffer;
  Scanned scanned;
  for (const std::string& step : steps) {
    buffer += step;
    // The second argument counts the bytes just appended, which sit at the buffer's tail. A line
    // end may straddle that border: in the steps "GET / HTTP/1.1\r", "\n\r", "\n" the second
    // step's LF is not bare, because its CR is among the older bytes.
    scanned.scan = scanRequestHead(buffer, step.size());
    // Leaving before the increment makes step the index of the deciding scan; if none decides, it
    // ends as the number of steps, which is why "still coming" expects 2.
    if (scanned.scan.kind != HeadScan::Kind::incomplete) break;
    ++scanned.step;
  }
  return scanned;
}

TEST(RequestHeadTest, ScanFindsTheHeadsEndAndRefusesWhatCannotBeReadAsSoonAsItShows) {
  using Kind = HeadScan::Kind;
  // The explicit length matters because the literal holds NUL bytes: without it the string would
  // stop after four bytes. Its tail includes CRLF CRLF, so a plain search for the blank line would
  // take it for a head.
  const std::string tlsHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\r\n\r\n", 16);
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    Kind kind;
    std::size_t step;  // the step whose scan gives `kind` (counted from 0)
    // Offset of the CRLF CRLF, not of the body: "GET / HTTP/1.1" is 14 bytes, its CRLF 2 and
    // "Host: a" 7, which gives 23, and the body starts four bytes later at 27.
    std::size_t end = 0;
  };
  // A wrong first line outranks its line end: "G(T / HTTP/1.1\n" is notHTTP, whereas a good
  // request line with the same LF is bareLineFeed. A bare LF counts up to the blank line and
  // belongs to the body after it.
  const std::vector<Case> cases = {
      {"a whole head", {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"}, Kind::complete, 0, 23},
      {"the blank line split over three steps", {"GET / HTTP/1.1\r", "\n\r", "\n"}, Kind::complete, 2, 14},
      {"a head without header lines", {"GET / HTTP/1.1\r\n\r\n"}, Kind::complete, 0, 14},
      {"a head a byte at a time",
       {"G", "E", "T", " ", "/", " ", "H", "T", "T", "P", "/", "1", "\r", "\n", "\r", "\n"},
       Kind::complete,
       15,
       12},
      {"still coming", {"GET /a HTT", "P/1.1\r\nHost: a\r\n"}, Kind::incomplete, 2},
      {"lines ending in a bare LF", {"GET / HTTP/1.1\nHost: a\n\n"}, Kind::bareLineFeed, 0},
      {"a bare LF ends the first line, before any blank line", {"GET / HTTP/1.1", "\n"}, Kind::bareLineFeed, 1},
      {"a bare LF in a later header line", {"GET / HTTP/1.1\r\nA: 1\r\n", "B: 2\nC: 3"}, Kind::bareLineFeed, 1},
      {"a bare LF just after the older bytes", {"GET / HTTP/1.1\r\nA: 1", "\n"}, Kind::bareLineFeed, 1},
      {"a bare LF after the blank line is the body's", {"POST / HTTP/1.1\r\n\r\na\nb"}, Kind::complete, 0, 15},
      {"a bare CR stays inside its line", {"GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n"}, Kind::complete, 0, 25},
      {"TLS hello bytes, at their first byte", {tlsHello.substr(0, 1), tlsHello.substr(1)}, Kind::notHTTP, 0},
      {"TLS hello bytes in one step, a LF among them", {tlsHello}, Kind::notHTTP, 0},
      {"a first line that ends and is no request line", {"SSH-2.0-OpenSSH_9.2\r\n"}, Kind::notHTTP, 0},
      {"a request line without a version, at its CRLF", {"GET /", "\r\n"}, Kind::notHTTP, 1},
      {"a first line gone wrong before its bare LF", {"G(T / HTTP/1.1\n"}, Kind::notHTTP, 0},
      {"a method character no method has", {"GET", "\x01"}, Kind::notHTTP, 1},
      {"a version that cannot become one", {"GET / HTTP/", "x"}, Kind::notHTTP, 1},
      {"a fourth word", {"GET / HTTP/1.1 ", "x"}, Kind::notHTTP, 1},
      {"an empty first line", {"\r\nGET / HTTP/1.1\r\n\r\n"}, Kind::notHTTP, 0},
      {"a blank line at once", {"\r\n\r\n"}, Kind::notHTTP, 0},
      {"runs of spaces and a long target are still coming",
       {"  GET   /" + std::string(5000, 'a'), "   HTTP/1"},
       Kind::incomplete,
       2},
      {"a long target whose line then ends well",
       {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"},
       Kind::complete,
       0,
       5014},
      {"a long target whose line then ends badly",
       {"GET /" + std::string(5000, 'a'), " XTTP/1.1\r\n"},
       Kind::notHTTP,
       1},
  };
  for (const Case& c : cases) {
    const Scanned scanned = scanInSteps(c.steps);
    EXPECT_EQ(scanKindName(scanned.scan.kind), scanKindName(c.kind)) << c.name;
    EXPECT_EQ(scanned.step, c.step) << c.name;
    if (c.kind == Kind::complete) {
      EXPECT_EQ(scanned.scan.end, c.end) << c.name;
    }
  }
}

TEST(RequestHeadTest, AContentLengthIsDigitsAndOneNumberOrItNamesNoLength) {
  using Kind = ContentLength::Kind;
  struct Case {
    std::string lines;
    Kind kind;
    // Compared for none and invalid too, so those kinds must report 0 bytes.
    std::uint64_t bytes = 0;
  };
  // Repeated headers and comma lists follow one rule: the elements must be digits and agree as
  // numbers, so 5 and 05 match while 5 and 6 do not. "5," fails on its empty last element. A
  // number too big for 64 bits is held at UINT64_MAX and still counts as a length.
  const std::vector<Case> cases = {
      {"Host: a", Kind::none},
      {"Content-Length: 12", Kind::length, 12},
      {"content-LENGTH: \t0 ", Kind::length, 0},
      {"Content-Length: 007", Kind::length, 7},
      {"Content-Length: 5\r\nContent-Length: 5", Kind::length, 5},  // repeats that agree
      {"Content-Length: 5, 5,5", Kind::length, 5},
      {"Content-Length: 5\r\nContent-Length: 05", Kind::length, 5},
      {"Content-Length: 99999999999999999999999", Kind::length, UINT64_MAX},  // too large to read, not malformed
      {"Content-Length: 5\r\nContent-Length: 0", Kind::invalid},
      {"Content-Length: 5, 6", Kind::invalid},
      {"Content-Length: +2", Kind::invalid},
      {"Content-Length: -1", Kind::invalid},
      {"Content-Length: -0", Kind::invalid},
      {"Content-Length: 3x", Kind::invalid},
      {"Content-Length: 0x10", Kind::invalid},
      {"Content-Length: 1 2", Kind::invalid},
      {"Content-Length:", Kind::invalid},
      {"Content-Length: 5,", Kind::invalid},
      {"Content-Length: \xd9\xa3", Kind::invalid},  // a digit of another script
      {"Content-Length : 5", Kind::none},           // another name
  };
  for (const Case& c : cases) {
    const ContentLength length = contentLength(parseHeaderLines(c.lines));
    EXPECT_EQ(static_cast<int>(length.kind), static_cast<int>(c.kind)) << shownHead(c.lines);
    EXPECT_EQ(length.bytes, c.bytes) << shownHead(c.lines);
  }
}

}  // namespace
}  // namespace drovi
