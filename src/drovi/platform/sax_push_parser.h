#pragma once
// A libxml2 SAX2 push parser that reads only the document it is fed: no network, no DTD
// loading, no entity substitution. The handler it builds has element, text and CDATA
// callbacks only. Without entity declaration, entity lookup, external-subset or resolution
// callbacks the parser keeps no entities of the document, so a reference to one is an
// undefined entity, which ends the reading (or, when the document names an external DTD,
// which is never loaded, is passed over): nothing is expanded and nothing outside the
// document is read. Problems end the reading silently.
//
// One parser serves one document on one thread; it is neither copied nor moved, since
// libxml2 keeps the user pointer it was given.

#include <libxml/parser.h>

#include <string_view>

namespace drovi {

// The callbacks a reader handles. `cdata` null: CDATA sections are dropped (libxml2 would
// otherwise pass them as text).
struct SAXCallbacks {
  startElementNsSAX2Func start = nullptr;
  endElementNsSAX2Func end = nullptr;
  charactersSAXFunc characters = nullptr;  // also given ignorable white space
  cdataBlockSAXFunc cdata = nullptr;
};

class SAXPushParser {
 public:
  // `user` is handed to every callback. Throws std::bad_alloc when libxml2 cannot make a
  // parser.
  SAXPushParser(const SAXCallbacks& callbacks, void* user);
  ~SAXPushParser();
  SAXPushParser(const SAXPushParser&) = delete;
  SAXPushParser& operator=(const SAXPushParser&) = delete;

  // Parses `piece` (`last`: the document ends with it), in slices libxml2 can take. Gives
  // false once the parser has stopped at a fatal problem; the rest of `piece` is not read.
  bool feed(std::string_view piece, bool last);

  // The parser's name dictionary: a name it owns stays valid for the parser's life.
  xmlDictPtr dictionary() const { return context_->dict; }

 private:
  xmlParserCtxtPtr context_;
};

}  // namespace drovi
