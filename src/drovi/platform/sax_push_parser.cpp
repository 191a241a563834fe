#include "drovi/platform/sax_push_parser.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace drovi {

namespace {

void ignoreCDATA(void*, const xmlChar*, int) {}
void ignoreProblem(void*, xmlErrorPtr) {}

}  // namespace

SAXPushParser::SAXPushParser(const SAXCallbacks& callbacks, void* user) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmlInitParser(); });
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = callbacks.start;
  handler.endElementNs = callbacks.end;
  handler.characters = callbacks.characters;
  handler.ignorableWhitespace = callbacks.characters;
  handler.cdataBlock = callbacks.cdata != nullptr ? callbacks.cdata : &ignoreCDATA;
  handler.serror = &ignoreProblem;
  context_ = xmlCreatePushParserCtxt(&handler, user, nullptr, 0, nullptr);
  if (context_ == nullptr) throw std::bad_alloc();
  xmlCtxtUseOptions(context_, XML_PARSE_NONET);
}

SAXPushParser::~SAXPushParser() {
  // The parser may keep a document of its own for the declarations it met; nothing of it
  // is used.
  if (context_->myDoc != nullptr) {
    xmlFreeDoc(context_->myDoc);
    context_->myDoc = nullptr;
  }
  xmlFreeParserCtxt(context_);
}

bool SAXPushParser::feed(std::string_view piece, bool last) {
  // The parser takes at most INT_MAX bytes at a time.
  constexpr size_t kSlice = size_t{1} << 30;
  do {
    const size_t size = std::min(piece.size(), kSlice);
    const bool end = last && size == piece.size();
    if (xmlParseChunk(context_, piece.data(), static_cast<int>(size), end ? 1 : 0) != 0 &&
        context_->disableSAX != 0) {
      return false;
    }
    piece.remove_prefix(size);
  } while (!piece.empty());
  return true;
}

}  // namespace drovi
