#pragma once
// A libxml2 SAX2 push parser that reads only the document it is fed: no network, no DTD
// loading, no entity substitution. The handler it builds has element, text and CDATA
// callbacks and an entity lookup that knows only the named entities of XHTML 1.0
// (platform/xhtml_entities.h), which feeds use without declaring them. Without entity
// declaration, external-subset or resolution callbacks the parser keeps no entities of the
// document, so a reference to one of its own is an undefined entity, which ends the reading
// (or, when the document names an external DTD, which is never loaded, is passed over):
// nothing of the document's is expanded and nothing outside the document is read.
// An XHTML entity in text reaches the characters callback as its characters ("&eacute;"
// gives "\u00e9"), whatever the document declares under that name; in an attribute value it
// stays as written ("&eacute;"), for the reader to decode with xhtmlEntity().
//
// Problems go into problem(), never to standard error: while a parser is made, reads or is
// destroyed, libxml2's error channels of the calling thread lead into it (they are per
// thread in libxml2), and are reset to libxml2's defaults afterwards.
//
// libxml2 is loaded with dlopen when the first parser is made, not linked: most runs read no
// feed or table, and loading it at every start cost a short command a noticeable part of its
// time. Its headers are read only by sax_push_parser.cpp: the callback types below are
// libxml2's own, spelt out (the .cpp checks they match), so a reader needs no libxml2 header.
//
// libxml2's own bounds on a long document (XML_PARSE_HUGE is on) do not apply: the caller
// bounds what it feeds, as the HTTP helper bounds a reply's size.
//
// One parser serves one document on one thread; it is neither copied nor moved, since
// libxml2 keeps the user pointer it was given.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drovi {

// libxml2 could not be loaded. what(): "The XML library libxml2.so.2 cannot be loaded: "
// followed by the loader's reason.
class XMLLibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A byte of the document as libxml2 hands it over (UTF-8).
using XMLChar = unsigned char;

// The callbacks a reader handles, as libxml2's SAX2 calls them. `start` gets the element's
// local name, prefix and namespace address, its namespace declarations (count, then pairs of
// prefix and address) and its attributes (count, count of defaulted ones, then five pointers
// each: local name, prefix, namespace address, value's start and value's end). `cdata` null:
// CDATA sections are dropped (libxml2 would otherwise pass them as text).
using SAXStartElement = void (*)(void* user, const XMLChar* localName, const XMLChar* prefix, const XMLChar* uri,
                                 int namespaceCount, const XMLChar** namespaces, int attributeCount, int defaultedCount,
                                 const XMLChar** attributes);
using SAXEndElement = void (*)(void* user, const XMLChar* localName, const XMLChar* prefix, const XMLChar* uri);
using SAXCharacters = void (*)(void* user, const XMLChar* data, int length);

struct SAXCallbacks {
  SAXStartElement start = nullptr;
  SAXEndElement end = nullptr;
  SAXCharacters characters = nullptr;  // also given ignorable white space
  SAXCharacters cdata = nullptr;
};

class SAXPushParser {
 public:
  // `user` is handed to every callback. Throws std::bad_alloc when libxml2 cannot make a
  // parser, and XMLLibraryUnavailable when the library cannot be loaded.
  SAXPushParser(const SAXCallbacks& callbacks, void* user);
  ~SAXPushParser();
  SAXPushParser(const SAXPushParser&) = delete;
  SAXPushParser& operator=(const SAXPushParser&) = delete;

  // Parses `piece` (`last`: the document ends with it), in slices libxml2 can take. Gives
  // false once the parser has stopped at a fatal problem; the rest of `piece` is not read.
  bool feed(std::string_view piece, bool last);

  // Whether `name` comes from the parser's name dictionary: such a name stays valid, at the
  // same address, for the parser's life.
  bool ownsName(const XMLChar* name) const;

  // What went wrong, in libxml2's words made one line (outside_text::oneLine), with its line
  // number ("Entity 'x' not defined (line 3)"):
  // the first fatal problem (the one that stopped the reading, once feed() gave false), else
  // the first error that did not stop it, else what libxml2 wrote to its generic channel;
  // empty when the document read cleanly.
  const std::string& problem() const;

  // What the parser keeps beside libxml2's context; named here only so that the callbacks
  // in sax_push_parser.cpp can reach it.
  struct State;

 private:
  std::unique_ptr<State> state_;
  void* context_ = nullptr;  // libxml2's xmlParserCtxt
};

namespace detail {
// Loads the library file `name` and resolves every function the parser uses; throws
// XMLLibraryUnavailable. For the tests of the failure path; parsers load libxml2 themselves.
void loadXMLLibrary(const std::string& name);
}  // namespace detail

}  // namespace drovi
