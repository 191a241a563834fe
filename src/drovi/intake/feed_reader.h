#pragma once
// FeedReader: one news or community feed (RSS 2.0, RSS 1.0 in its RDF form, or Atom) read
// over HTTP, each usable item turned into a NewSignal; and the two built-in feed tables the
// engine's sources are seeded from.
//
// The XML is read by an event parser that never touches the network, never loads a DTD and
// never substitutes entities of the document: the named entities of XHTML ("&eacute;",
// "&nbsp;") read as their characters without a DTD, in text and in attribute values; a
// document that uses an entity of its own (a declared one, an external one naming a file or
// an address) stops being read at that point, like any other malformed part; in a document
// that names an external DTD (never loaded) the reference is passed over instead and reading
// goes on. Items completed before a malformed part are kept, and the reading says that the
// feed was read only in part, and why.
//
// Reading, element by element (names lower-cased and taken as written, prefix included, so
// "content:encoded" and "dc:date" are single names; attribute names and values exact):
// - "item"/"entry" starts a new item (an unfinished one is dropped) and ends it;
// - "link" with a non-empty "href" attribute whose "rel" is absent or exactly "alternate"
//   gives the item's link, else the link element's text does; the first link wins;
// - "guid"/"id" whose text begins with "http" is the fallback address (the last one wins);
// - "title": the first; "pubdate"/"published"/"updated"/"dc:date": the first date text;
// - "description"/"summary": the summary (the last non-empty one wins, over any content);
// - "content"/"content:encoded": the summary only while there is none.
// Every start of an element empties the text gathered so far, so a description whose markup
// arrives as child elements keeps only the text after its last child. Elements outside
// items are not read.
//
// Thread safety: no shared state; any number of feeds may be read at once on any threads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/net/http.h"
#include "drovi/records/signal.h"

namespace drovi {

// One built-in feed: the display name that becomes its signals' source name, and its address.
struct FeedEntry {
  std::string name;
  std::string url;

  bool operator==(const FeedEntry&) const = default;
};

class FeedReader {
 public:
  FeedReader() = delete;

  // The idle limit of a feed request, in seconds.
  static constexpr double kTimeout = 25;
  // A signal's body is at most this many characters of the item's cleaned summary: a longer
  // one is cut to one fewer and ends with the cut mark "…" (outside_text::cutCharacters).
  static constexpr std::size_t kBodyCharacters = 1200;

  // Downloads the feed at `url` (HTTP::get, no extra headers, 25 s) and reads it like read(),
  // the feed named "the feed at URL" in its errors. Fails with OutsideDocumentError
  // "bad feed address: " + url when `url` is not a usable absolute address (nothing is
  // fetched then); errors of the HTTP helper (an error status, a transport failure) pass
  // through unchanged.
  static std::vector<NewSignal> fetch(const std::string& name, const std::string& url, const std::string& kind,
                                      const HTTPOptions& options = {}, std::string* problem = nullptr);

  // The signals of a feed document, in document order: for each completed item whose
  // cleaned title (TextCleaner::plain) is not empty and whose address (the link, else the
  // fallback address) begins with "http": source kind `kind`, source name `name`, the
  // address as read, the cleaned title, the cleaned summary cut to 1,200 characters with the
  // cut mark, and the item's date read by TextCleaner::date (none when unreadable). A feed
  // whose items are all passed over gives an empty list.
  // When no item was completed it fails with OutsideDocumentError: "the feed is not a feed
  // (an HTML page)" when the first element is "html" (or the document begins "<!doctype
  // html"), "the feed is empty" for an empty or blank document, else "the feed has no items", followed
  // by ": " and the parser's reason when a problem ended the reading (not XML, say).
  // `problem`, when given, is set to "" for a document read to its end, and to "the feed was
  // read only in part: " + the parser's reason when a problem ended the reading after items
  // were completed and before the document's outermost element ended, so that items may have
  // been lost (those completed are returned); a problem after that element's end (text after
  // it, say) lost nothing and leaves it "". The reason is one line (SAXPushParser::problem).
  static std::vector<NewSignal> read(std::string_view document, const std::string& name, const std::string& kind,
                                     std::string* problem = nullptr);

  // The built-in feeds: 22 news feeds (kind "rss", seeded enabled) and 14 community feeds
  // (kind "community", added once at start-up), in table order; both read from the default
  // sources text (seed/seed_data.h).
  static const std::vector<FeedEntry>& defaults();
  static const std::vector<FeedEntry>& community();
};

}  // namespace drovi
