#include "drovi/platform/sax_push_parser.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "drovi/platform/loaded_library.h"

namespace drovi {

namespace {

void ignoreCDATA(void*, const xmlChar*, int) {}
void ignoreProblem(void*, xmlErrorPtr) {}

// The library, by the name its package installs for programs that load it.
constexpr const char* kXMLLibrary = "libxml2.so.2";

// The functions used, resolved from the loaded library.
struct XMLLibrary {
  decltype(&xmlInitParser) initParser = nullptr;
  decltype(&xmlCreatePushParserCtxt) createPushParserCtxt = nullptr;
  decltype(&xmlCtxtUseOptions) ctxtUseOptions = nullptr;
  decltype(&xmlParseChunk) parseChunk = nullptr;
  decltype(&xmlFreeDoc) freeDoc = nullptr;
  decltype(&xmlFreeParserCtxt) freeParserCtxt = nullptr;
  decltype(&xmlDictOwns) dictOwns = nullptr;
};

XMLLibrary loadXML(const std::string& name) {
  LibraryLoader<XMLLibraryUnavailable> library("The XML library", name);
  XMLLibrary api;
  library.resolve("xmlInitParser", api.initParser);
  library.resolve("xmlCreatePushParserCtxt", api.createPushParserCtxt);
  library.resolve("xmlCtxtUseOptions", api.ctxtUseOptions);
  library.resolve("xmlParseChunk", api.parseChunk);
  library.resolve("xmlFreeDoc", api.freeDoc);
  library.resolve("xmlFreeParserCtxt", api.freeParserCtxt);
  library.resolve("xmlDictOwns", api.dictOwns);
  library.keep();
  return api;
}

// The library, loaded and initialised at the first call, once, and kept for the life of the
// process; a failure leaves nothing behind and the next call tries again.
const XMLLibrary& xml() {
  static LoadedOnce<XMLLibrary> library;
  return library.get([] {
    XMLLibrary api = loadXML(kXMLLibrary);
    api.initParser();
    return api;
  });
}

}  // namespace

namespace detail {

void loadXMLLibrary(const std::string& name) { loadXML(name); }

}  // namespace detail

SAXPushParser::SAXPushParser(const SAXCallbacks& callbacks, void* user) {
  const XMLLibrary& api = xml();
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = callbacks.start;
  handler.endElementNs = callbacks.end;
  handler.characters = callbacks.characters;
  handler.ignorableWhitespace = callbacks.characters;
  handler.cdataBlock = callbacks.cdata != nullptr ? callbacks.cdata : &ignoreCDATA;
  handler.serror = &ignoreProblem;
  context_ = api.createPushParserCtxt(&handler, user, nullptr, 0, nullptr);
  if (context_ == nullptr) throw std::bad_alloc();
  api.ctxtUseOptions(context_, XML_PARSE_NONET);
}

SAXPushParser::~SAXPushParser() {
  // The parser may keep a document of its own for the declarations it met; nothing of it
  // is used.
  const XMLLibrary& api = xml();  // loaded already: this parser was made
  if (context_->myDoc != nullptr) {
    api.freeDoc(context_->myDoc);
    context_->myDoc = nullptr;
  }
  api.freeParserCtxt(context_);
}

bool SAXPushParser::ownsName(const xmlChar* name) const {
  return context_->dict != nullptr && xml().dictOwns(context_->dict, name) == 1;
}

bool SAXPushParser::feed(std::string_view piece, bool last) {
  // The parser takes at most INT_MAX bytes at a time.
  constexpr size_t kSlice = size_t{1} << 30;
  do {
    const size_t size = std::min(piece.size(), kSlice);
    const bool end = last && size == piece.size();
    if (xml().parseChunk(context_, piece.data(), static_cast<int>(size), end ? 1 : 0) != 0 &&
        context_->disableSAX != 0) {
      return false;
    }
    piece.remove_prefix(size);
  } while (!piece.empty());
  return true;
}

}  // namespace drovi
