#include "drovi/intake/feed_reader.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "drovi/intake/feed_dates.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/sax_push_parser.h"
#include "drovi/platform/text.h"
#include "drovi/platform/text_cleaner.h"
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
    {"item", Element::item},        {"entry", Element::item},       {"link", Element::link},
    {"title", Element::title},      {"guid", Element::id},          {"id", Element::id},
    {"description", Element::summary}, {"summary", Element::summary}, {"content", Element::content},
    {"content:encoded", Element::content}, {"pubdate", Element::date}, {"published", Element::date},
    {"updated", Element::date},     {"dc:date", Element::date},
};

Element elementNamed(std::string_view name) {
  for (const NamedElement& named : kElements) {
    if (named.name == name) return named.element;
  }
  return Element::other;
}

// The element a name as written stands for: "prefix:localname" (or the local name alone),
// lower-cased.
Element elementOf(const xmlChar* localName, const xmlChar* prefix) {
  // The names looked for are at most 15 characters ("content:encoded"); a longer ASCII name
  // is none of them.
  char name[16];
  size_t length = 0;
  bool ascii = true, fits = true;
  const auto add = [&](const xmlChar* part) {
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
    add(reinterpret_cast<const xmlChar*>(":"));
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
// passes an escaped ampersand on as "&#38;"; any other reference has been resolved already.
std::string attributeValue(const xmlChar* begin, const xmlChar* end) {
  std::string_view raw(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
  std::string value;
  value.reserve(raw.size());
  for (size_t at = 0;;) {
    const size_t amp = raw.find("&#38;", at);
    value.append(raw.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) return value;
    value += '&';
    at = amp + 5;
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

  void start(const xmlChar* localName, const xmlChar* prefix, int attributeCount, const xmlChar** attributes) {
    const Element element = elementOf(localName, prefix);
    if (element == Element::item) {
      current_ = Item{};
      inItem_ = true;
    } else if (element == Element::link && inItem_ && attributeCount > 0) {
      takeLinkAttributes(attributeCount, attributes);
    }
    text_.clear();
  }

  void end(const xmlChar* localName, const xmlChar* prefix) {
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

  void characters(const xmlChar* data, int length) {
    text_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }

  void cdata(const xmlChar* data, int length) {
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
    if (!inner.empty() && (static_cast<unsigned char>(inner.front()) >= 0x80 ||
                           static_cast<unsigned char>(inner.back()) >= 0x80)) {
      return text::trimmed(inner);
    }
    return std::string(inner);
  }

  // attributes: (local name, prefix, namespace, value start, value end) per attribute.
  void takeLinkAttributes(int count, const xmlChar** attributes) {
    const char* href = nullptr;
    std::string hrefValue;
    bool alternate = true;
    for (int i = 0; i < count; ++i) {
      const xmlChar** attribute = attributes + static_cast<ptrdiff_t>(i) * 5;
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
  std::string text_;
};

FeedParser& parserOf(void* context) { return *static_cast<FeedParser*>(context); }

void onStart(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
             int attributeCount, int, const xmlChar** attributes) {
  parserOf(context).start(localName, prefix, attributeCount, attributes);
}

void onEnd(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar*) {
  parserOf(context).end(localName, prefix);
}

void onCharacters(void* context, const xmlChar* data, int length) { parserOf(context).characters(data, length); }

void onCDATA(void* context, const xmlChar* data, int length) { parserOf(context).cdata(data, length); }

// Runs the parser over `document` to its end or to its first fatal problem.
void parse(std::string_view document, FeedParser& feed) {
  SAXPushParser parser({&onStart, &onEnd, &onCharacters, &onCDATA}, &feed);
  parser.feed(document, true);
}

std::vector<FeedEntry> entriesOf(std::string_view kind) {
  std::vector<FeedEntry> feeds;
  for (const DefaultSourceEntry& entry : defaultSourceEntries(kind)) feeds.push_back({entry.name, entry.value});
  return feeds;
}

}  // namespace

std::vector<NewSignal> FeedReader::fetch(const std::string& name, const std::string& url, const std::string& kind,
                                         const HTTPOptions& options) {
  if (!HTTP::isAddress(url)) throw LLMError::badAnswer("bad feed address: " + url);
  const std::string document = HTTP::get(url, {}, kTimeout, options);
  return read(document, name, kind);
}

std::vector<NewSignal> FeedReader::read(std::string_view document, const std::string& name,
                                        const std::string& kind) {
  FeedParser feed;
  parse(document, feed);
  if (feed.items.empty()) throw LLMError::badAnswer("no items found in the feed");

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
    signal.body = text::prefixCharacters(TextCleaner::plain(item.summary), kBodyCharacters);
    signal.publishedAt = TextCleaner::date(item.date);
    signals.push_back(std::move(signal));
  }
  return signals;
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
