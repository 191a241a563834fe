#pragma once
// The head of an HTTP/1.1 request as the servers on the TCP listener read it (the webhook and
// the dashboard server): one reader, so that both agree on what a request says. The head is
// the request line, then header lines, each line ending in CRLF; a bare LF or CR is part of
// the line it stands in, never a line end. Each server then takes what it needs (lengths,
// lists, caps, its own answers).
//
// Bytes are read as given: no UTF-8 repair (a caller that shows or compares text repairs it
// first), no percent-decoding, no unfolding of continued lines.
//
// Thread safety: plain functions over plain values.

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

}  // namespace drovi
