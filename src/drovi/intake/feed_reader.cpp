#include "drovi/intake/feed_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "drovi/intake/feed_dates.h"
#include "drovi/llm/llm.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/sax_push_parser.h"
#include "drovi/platform/text.h"
#include "drovi/platform/text_cleaner.h"
#include "drovi/platform/xhtml_entities.h"
#include "drovi/seed/seed_data.h"

namespace drovi {

namespace {

// The elements the reader looks at; everything else is `other`.
enum class Element { other, item, link, title, id, summary, content, date };

struct NamedElement {
  std::string_view name;
  Element element;
};

constexpr NamedElement kElements[] = {
    {"item", Element::item},
    {"entry", Element::item},
    {"link", Element::link},
    {"title", Element::title},
    {"guid", Element::id},
    {"id", Element::id},
    {"description", Element::summary},
    {"summary", Element::summary},
    {"content", Element::content},
    {"content:encoded", Element::content},
    {"pubdate", Element::date},
    {"published", Element::date},
    {"updated", Element::date},
    {"dc:date", Element::date},
};

Element elementNamed(std::string_view name) {
  for (const NamedElement& named : kElements) {
    if (named.name == name) return named.element;
  }
  return Element::other;
}

// The element a name as written stands for: "prefix:localname" (or the local name alone),
// lower-cased.
Element elementOf(const XMLChar* localName, const XMLChar* prefix) {
  // The names looked for are at most 15 characters ("content:encoded"); a longer ASCII name
  // is none of them.
  char name[16];
  size_t length = 0;
  bool ascii = true, fits = true;
  const auto add = [&](const XMLChar* part) {
    for (; *part != 0; ++part) {
      ascii = ascii && *part < 0x80;
      if (length == sizeof name) {
        fits = false;
        continue;
      }
      const char c = static_cast<char>(*part);
      name[length++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  };
  if (prefix != nullptr) {
    add(prefix);
    add(reinterpret_cast<const XMLChar*>(":"));
  }
  add(localName);
  // A non-ASCII letter may lower-case into ASCII (the Kelvin sign into "k").
  if (!ascii) {
    std::string written;
    if (prefix != nullptr) written = std::string(reinterpret_cast<const char*>(prefix)) + ":";
    written += reinterpret_cast<const char*>(localName);
    return elementNamed(text::lowercased(written));
  }
  return fits ? elementNamed(std::string_view(name, length)) : Element::other;
}

// An attribute value as the parser hands it over. Without entity substitution the parser
// passes an escaped ampersand on as "&#38;" and an XHTML entity as written ("&eacute;"); any
// other reference has been resolved already. Both are read here, left to right, so that
// "&#38;eacute;" stays the text "&eacute;".
std::string attributeValue(const XMLChar* begin, const XMLChar* end) {
  std::string_view raw(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
  std::string value;
  value.reserve(raw.size());
  for (size_t at = 0;;) {
    const size_t amp = raw.find('&', at);
    value.append(raw.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) return value;
    at = amp + 1;
    if (raw.substr(amp, 5) == "&#38;") {
      value += '&';
      at = amp + 5;
      continue;
    }
    const size_t semicolon = raw.find(';', amp);
    if (semicolon != std::string_view::npos) {
      if (const auto text = xhtmlEntity(raw.substr(amp + 1, semicolon - amp - 1))) {
        value += *text;
        at = semicolon + 1;
        continue;
      }
    }
    value += '&';
  }
}

struct Item {
  std::string title;
  std::string link;
  std::string fallbackLink;  // an address from a guid or id element
  std::string summary;
  std::string date;  // the raw date text
};

bool beginsWithHTTP(std::string_view s) { return s.substr(0, 4) == "http"; }

// The state of one document's reading; the parser's callbacks run one after another on the
// calling thread.
class FeedParser {
 public:
  std::vector<Item> items;
  bool htmlPage = false;    // the document's first element is "html"
  bool stopped = false;     // a problem ended the reading before the document's end
  std::string problem;      // the parser's words for it
  bool rootClosed = false;  // the document's outermost element has ended: no item can follow

  void start(const XMLChar* localName, const XMLChar* prefix, int attributeCount, const XMLChar** attributes) {
    ++depth_;
    if (!started_) {
      started_ = true;
      htmlPage = prefix == nullptr && text::lowercased(reinterpret_cast<const char*>(localName)) == "html";
    }
    const Element element = elementOf(localName, prefix);
    if (element == Element::item) {
      current_ = Item{};
      inItem_ = true;
    } else if (element == Element::link && inItem_ && attributeCount > 0) {
      takeLinkAttributes(attributeCount, attributes);
    }
    text_.clear();
  }

  void end(const XMLChar* localName, const XMLChar* prefix) {
    if (--depth_ == 0) rootClosed = true;
    if (!inItem_) return;
    const Element element = elementOf(localName, prefix);
    switch (element) {
      case Element::item:
        items.push_back(std::move(current_));
        current_ = Item{};
        inItem_ = false;
        break;
      case Element::title:
        if (current_.title.empty()) current_.title = value();
        break;
      case Element::link:
        if (current_.link.empty()) current_.link = value();
        break;
      case Element::id:
        if (std::string v = value(); beginsWithHTTP(v)) current_.fallbackLink = std::move(v);
        break;
      case Element::summary:
        if (std::string v = value(); !v.empty()) current_.summary = std::move(v);
        break;
      case Element::content:
        if (current_.summary.empty()) current_.summary = value();
        break;
      case Element::date:
        if (current_.date.empty()) current_.date = value();
        break;
      case Element::other:
        break;
    }
    text_.clear();
  }

  void characters(const XMLChar* data, int length) {
    text_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }

  void cdata(const XMLChar* data, int length) {
    const std::string_view block(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    if (text::isValidUTF8(block)) {
      text_.append(block);
    } else {
      text_ += text::repairUTF8(block);
    }
  }

 private:
  // The gathered text, trimmed of white space and line breaks at both ends.
  std::string value() const {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t end = text_.size();
    while (end > 0 && blank(text_[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && blank(text_[begin])) ++begin;
    const std::string_view inner = std::string_view(text_).substr(begin, end - begin);
    // Other white space (no-break spaces, separators) at either end: the full rule.
    if (!inner.empty() &&
        (static_cast<unsigned char>(inner.front()) >= 0x80 || static_cast<unsigned char>(inner.back()) >= 0x80)) {
      return text::trimmed(inner);
    }
    return std::string(inner);
  }

  // attributes: (local name, prefix, namespace, value start, value end) per attribute.
  void takeLinkAttributes(int count, const XMLChar** attributes) {
    const char* href = nullptr;
    std::string hrefValue;
    bool alternate = true;
    for (int i = 0; i < count; ++i) {
      const XMLChar** attribute = attributes + static_cast<ptrdiff_t>(i) * 5;
      if (attribute[1] != nullptr) continue;  // a prefixed name is not "href" or "rel"
      const auto* name = reinterpret_cast<const char*>(attribute[0]);
      if (std::strcmp(name, "href") == 0) {
        href = name;
        hrefValue = attributeValue(attribute[3], attribute[4]);
      } else if (std::strcmp(name, "rel") == 0) {
        alternate = attributeValue(attribute[3], attribute[4]) == "alternate";
      }
    }
    if (href != nullptr && !hrefValue.empty() && alternate && current_.link.empty()) {
      current_.link = std::move(hrefValue);
    }
  }

  Item current_;
  bool inItem_ = false;
  bool started_ = false;
  std::size_t depth_ = 0;  // elements open
  std::string text_;
};

FeedParser& parserOf(void* context) { return *static_cast<FeedParser*>(context); }

void onStart(void* context, const XMLChar* localName, const XMLChar* prefix, const XMLChar*, int, const XMLChar**,
             int attributeCount, int, const XMLChar** attributes) {
  parserOf(context).start(localName, prefix, attributeCount, attributes);
}

void onEnd(void* context, const XMLChar* localName, const XMLChar* prefix, const XMLChar*) {
  parserOf(context).end(localName, prefix);
}

void onCharacters(void* context, const XMLChar* data, int length) { parserOf(context).characters(data, length); }

void onCDATA(void* context, const XMLChar* data, int length) { parserOf(context).cdata(data, length); }

// Runs the parser over `document` to its end or to its first fatal problem.
void parse(std::string_view document, FeedParser& feed) {
  SAXPushParser parser({&onStart, &onEnd, &onCharacters, &onCDATA}, &feed);
  feed.stopped = !parser.feed(document, true);
  if (feed.stopped) feed.problem = parser.problem();
}

// Whether `document` begins (after white space) like an HTML page: "<!doctype html" or
// "<html", in any case. Lower-case "<!doctype" is no XML, so such a page never reaches an
// element.
bool beginsLikeHTML(std::string_view document) {
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  const size_t begin = document.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return false;
  const std::string start = text::lowercased(document.substr(begin, 14));
  return start.starts_with("<!doctype html") || start.starts_with("<html");
}

// The signals of `document`; `where` names the feed in errors ("the feed at URL").
std::vector<NewSignal> readFeed(std::string_view document, const std::string& name, const std::string& kind,
                                const std::string& where, std::string* problem) {
  FeedParser feed;
  parse(document, feed);
  if (feed.items.empty()) {
    if (feed.htmlPage || beginsLikeHTML(document)) throw OutsideDocumentError(where + " is not a feed (an HTML page)");
    if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      throw OutsideDocumentError(where + " is empty");
    }
    throw OutsideDocumentError(where + " has no items" + (feed.problem.empty() ? "" : ": " + feed.problem));
  }
  if (problem != nullptr) {
    problem->clear();
    // A problem after the outermost element ended (such as text after it) lost no item.
    if (feed.stopped && !feed.rootClosed) {
      *problem = where + " was read only in part: " + (feed.problem.empty() ? "the XML parser stopped" : feed.problem);
    }
  }

  std::vector<NewSignal> signals;
  signals.reserve(feed.items.size());
  for (Item& item : feed.items) {
    std::string title = TextCleaner::plain(item.title);
    std::string& address = item.link.empty() ? item.fallbackLink : item.link;
    if (title.empty() || !beginsWithHTTP(address)) continue;
    NewSignal signal;
    signal.sourceKind = kind;
    signal.sourceName = name;
    signal.url = std::move(address);
    signal.title = std::move(title);
    // A longer body ends with the cut mark, so that a reader sees that it was cut.
    signal.body = outside_text::cutCharacters(TextCleaner::plain(item.summary), FeedReader::kBodyCharacters);
    signal.publishedAt = TextCleaner::date(item.date);
    signals.push_back(std::move(signal));
  }
  return signals;
}

std::vector<FeedEntry> entriesOf(std::string_view kind) {
  std::vector<FeedEntry> feeds;
  for (const DefaultSourceEntry& entry : defaultSourceEntries(kind)) feeds.push_back({entry.name, entry.value});
  return feeds;
}

}  // namespace

std::vector<NewSignal> FeedReader::fetch(const std::string& name, const std::string& url, const std::string& kind,
                                         const HTTPOptions& options, std::string* problem) {
  if (!HTTP::isAddress(url)) throw OutsideDocumentError("bad feed address: " + shownAddress(url));
  const std::string document = HTTP::get(url, {}, kTimeout, options);
  return readFeed(document, name, kind, "the feed at " + shownAddress(url), problem);
}

std::vector<NewSignal> FeedReader::read(std::string_view document, const std::string& name, const std::string& kind,
                                        std::string* problem) {
  return readFeed(document, name, kind, "the feed", problem);
}

const std::vector<FeedEntry>& FeedReader::defaults() {
  static const std::vector<FeedEntry> feeds = entriesOf("rss");
  return feeds;
}

const std::vector<FeedEntry>& FeedReader::community() {
  static const std::vector<FeedEntry> feeds = entriesOf("community");
  return feeds;
}

}  // namespace drovi
