#pragma once
// The reader of a fund filing's information table (the XML document of a quarterly holdings
// report, form 13F-HR): one entry per holding element, read as the document arrives, piece by
// piece, so that a table of any size takes no more memory than its longest holding.
//
// Elements are known by their local name (after the last ":" of a prefixed name), compared
// without regard to case: "infotable" opens and closes a holding; inside one, "nameofissuer",
// "value", "sshprnamt" and "putcall" set its fields from their text, trimmed of white space
// and line breaks. The text of an element is what arrived since the last element start or
// end, so a child's text never leaks into its parent. A number reads only as a finite decimal
// number written in full ("1,234", "NaN" and "12 shares" read 0). Text in CDATA sections is not
// taken. A holding opened again before it closed is dropped; one still open when the document
// ends, or when a problem ends the reading, is never delivered.
//
// The document is read by libxml2's SAX2 push parser with no network, no DTD loading and no
// entity substitution: a document's own entities are never expanded (their use ends the
// reading; XHTML's named entities read as their characters), nothing outside the document is
// read. The first problem ends the reading; the holdings delivered before it stand, and
// problem() says what it was.
//
// Thread safety: one reader per document, used by one thread at a time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace drovi {

// One holding of an information table.
struct InfoTableEntry {
  std::string issuer;  // the issuer's name ("nameofissuer")
  double value = 0;    // the market value as the filing states it ("value")
  double shares = 0;   // the number of shares or the principal amount ("sshprnamt")
  std::string option;  // the put or call mark ("putcall"); empty for a plain holding

  bool operator==(const InfoTableEntry&) const = default;
};

// A decimal number written in full (an optional sign, digits with an optional fraction, an
// optional exponent), finite; nothing for any other text. Reads in the C locale.
bool readDecimal(std::string_view text, double& number);

class InfoTableReader {
 public:
  // `onEntry` receives each holding as its element closes, in document order.
  explicit InfoTableReader(std::function<void(const InfoTableEntry&)> onEntry);
  ~InfoTableReader();
  InfoTableReader(const InfoTableReader&) = delete;
  InfoTableReader& operator=(const InfoTableReader&) = delete;

  // Reads the next piece of the document. Pieces after a problem ended the reading, or after
  // finish(), are ignored.
  void push(std::string_view piece);
  // The document is complete: reads what the parser still holds.
  void finish();
  // Forgets the document read so far; the next push() starts a new one.
  void restart();
  // True once a problem ended the reading.
  bool stopped() const;
  // Once stopped(): the parser's words for the problem ("Entity 'x' not defined (line 3)");
  // empty otherwise.
  const std::string& problem() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace drovi
