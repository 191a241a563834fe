#pragma once
// The head of an HTTP/1.1 request as the servers on the TCP listener read it (the webhook and
// the dashboard server): one reader, so that both agree on what a request says. The head is
// the request line, then header lines, each line ending in CRLF. The servers first follow the
// bytes as they come with scanRequestHead, which finds where a head ends and refuses one that
// cannot be read (a first line that is no request line, a line ending in a bare LF); the
// parsers then read a head as it stands, a bare LF or CR being part of the line it stands in,
// never a line end. Each server takes what it needs (lengths, lists, caps, its own answers).
//
// Bytes are read as given: no UTF-8 repair (a caller that shows or compares text repairs it
// first), no percent-decoding, no unfolding of continued lines.
//
// Thread safety: plain functions over plain values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovi {

// Whether `line` (a request's first line, without its CRLF) is an HTTP request line: three
// words between runs of spaces, a method of letters, digits and the marks "!#$%&'*+-.^_`|~",
// a target, and a version "HTTP/" followed by digits and dots that begins with a digit. Both
// servers answer any other first line 400.
bool isHTTPRequestLine(std::string_view line);

// What a request line names. Its words are split at runs of spaces; words after the second
// (the version) are not read.
struct RequestLine {
  std::string method;  // the first word, exactly as sent (case kept)
  std::string path;    // the second word up to its first "?", not percent-decoded
  std::string query;   // what follows that "?", not decoded (it may hold another "?"); empty when none
};

// The request line in `line` (without its CRLF); none when it has fewer than two words.
std::optional<RequestLine> parseRequestLine(std::string_view line);

// The header fields of a head, in the order sent.
struct RequestHeaders {
  // One entry per header line that holds ":": the name is the text before the first ":",
  // lower-cased and not trimmed (a space before the colon stays part of the name, so such a
  // line names no field a server looks for); the value is the text after it without the
  // spaces and tabs at either end. A line without ":" is skipped. Repeated names stay, each in
  // its place.
  std::vector<std::pair<std::string, std::string>> fields;

  // The values of the fields named `name` (any case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // The value of the one field named `name` (any case): none when there is none, and none when
  // there are two or more, as repeats of a single-valued field name no one value.
  std::optional<std::string> single(std::string_view name) const;
  // The Host header: single("host"). Two Host headers name no host.
  std::optional<std::string> host() const;
};

// The header lines in `lines` (what follows the request line's CRLF), split at each CRLF.
RequestHeaders parseHeaderLines(std::string_view lines);

// A whole head: its request line and its header fields.
struct RequestHead : RequestLine {
  RequestHeaders headers;
};

// The head in `head`: the bytes before the blank line that ends a head, which may be included
// (reading stops there). The request line runs to the first CRLF (or the end); the header
// lines follow it. None when the request line has fewer than two words.
std::optional<RequestHead> parseRequestHead(std::string_view head);

// What the bytes a connection has sent so far make of a request's head, so that a server
// answers a head it cannot read as soon as that shows, rather than waiting for a blank line
// that may never come (a client that ends its lines in a bare LF, a TLS handshake):
struct HeadScan {
  enum class Kind {
    incomplete,    // nothing wrong so far, and the blank line has not come
    complete,      // the head is whole: its "\r\n\r\n" begins at `end`
    notHTTP,       // the first line is no HTTP request line, or can no longer become one
    bareLineFeed,  // a line of the head ends in a LF without the CR before it
  };
  Kind kind = Kind::incomplete;
  std::size_t end = 0;  // complete: where the head's "\r\n\r\n" begins
};

// Scans `bytes`, all a connection has sent so far, of which the last `added` are new since
// the scan before (which found it incomplete; the first scan gives them all). The first fault
// in the order of the bytes decides: the first line, as soon as its bytes can begin no request
// line (isHTTPRequestLine; of a line still unfinished only the first 4,096 bytes are looked
// at), or once it ends (at its CRLF) when it is none; or a LF in the head without a CR just
// before it. Bytes after the blank line are the body's and are not looked at. Each call reads
// the new bytes and the first line, so a head read in many small steps costs little more than
// one read whole.
HeadScan scanRequestHead(std::string_view bytes, std::size_t added);

// The body length a head announces with Content-Length. Each Content-Length field is a list of
// one or more values split at commas; each value is ASCII digits and nothing else (spaces and
// tabs around it aside), and all values of all fields must be the same number. No such field:
// `none` (the body is empty). A value with a sign, an empty value, anything else, or two that
// differ: `invalid`, as the head then names no one length and a body read by either would let
// the rest of the bytes be taken for something they are not.
struct ContentLength {
  enum class Kind { none, length, invalid };
  Kind kind = Kind::none;
  std::uint64_t bytes = 0;  // length: the number, or the largest 64-bit number when it is larger
};
ContentLength contentLength(const RequestHeaders& headers);

}  // namespace drovi
