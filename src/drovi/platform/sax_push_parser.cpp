#include "drovi/platform/sax_push_parser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "drovi/platform/loaded_library.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/xhtml_entities.h"

namespace drovi {

namespace {

void ignoreCDATA(void*, const xmlChar*, int) {}

// The header spells libxml2's callback types out so that readers include no libxml2 header.
static_assert(std::is_same_v<XMLChar, xmlChar>);
static_assert(std::is_same_v<SAXStartElement, startElementNsSAX2Func>);
static_assert(std::is_same_v<SAXEndElement, endElementNsSAX2Func>);
static_assert(std::is_same_v<SAXCharacters, charactersSAXFunc>);
static_assert(std::is_same_v<SAXCharacters, cdataBlockSAXFunc>);

xmlParserCtxtPtr context(void* parser) { return static_cast<xmlParserCtxtPtr>(parser); }

// The library, by the name its package installs for programs that load it.
constexpr const char* kXMLLibrary = "libxml2.so.2";

// The functions used, looked up in the loaded library.
struct XMLLibrary : LibraryFunctions {
  using LibraryFunctions::LibraryFunctions;
  decltype(&xmlInitParser) initParser = function("xmlInitParser");
  decltype(&xmlCreatePushParserCtxt) createPushParserCtxt = function("xmlCreatePushParserCtxt");
  decltype(&xmlCtxtUseOptions) ctxtUseOptions = function("xmlCtxtUseOptions");
  decltype(&xmlParseChunk) parseChunk = function("xmlParseChunk");
  decltype(&xmlFreeDoc) freeDoc = function("xmlFreeDoc");
  decltype(&xmlFreeParserCtxt) freeParserCtxt = function("xmlFreeParserCtxt");
  decltype(&xmlDictOwns) dictOwns = function("xmlDictOwns");
  decltype(&xmlSetStructuredErrorFunc) setStructuredErrorFunc = function("xmlSetStructuredErrorFunc");
  decltype(&xmlSetGenericErrorFunc) setGenericErrorFunc = function("xmlSetGenericErrorFunc");
};

XMLLibrary loadXML(const std::string& name) {
  return loadLibrary<XMLLibrary, XMLLibraryUnavailable>("The XML library", name);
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

// What one parser keeps beside libxml2's context: the problems reported while it read, and
// the XHTML entities it handed out (libxml2 keeps the pointers for as long as it reads).
struct SAXPushParser::State {
  xmlParserCtxtPtr context = nullptr;
  std::string fatal;        // the first fatal problem
  std::string error;        // the first other error
  std::string generic;      // text libxml2 wrote to its generic channel
  std::string genericLine;  // the same as one line, made when asked for
  struct Entity {
    xmlEntity entity;
    std::string name;
    std::string text;
  };
  // By name and by kind (in an attribute value or not); std::map keeps the addresses.
  std::map<std::pair<std::string, bool>, Entity> entities;

  void note(const xmlError& problem) {
    if (problem.level == XML_ERR_WARNING || problem.level == XML_ERR_NONE) return;
    std::string& slot = problem.level == XML_ERR_FATAL ? fatal : error;
    if (!slot.empty()) return;
    // libxml2's messages end in a line break, and some carry one inside, before a piece of
    // the document they quote: one line, so that a report or a stored error stays one line.
    std::string text = outside_text::oneLine(problem.message != nullptr ? problem.message : "");
    if (text.empty()) text = "unknown problem";
    if (problem.line > 0) text += " (line " + std::to_string(problem.line) + ")";
    slot = std::move(text);
  }

  xmlEntityPtr entity(const xmlChar* name) {
    const std::optional<std::string_view> text = xhtmlEntity(reinterpret_cast<const char*>(name));
    if (!text) return nullptr;
    // In content the entity is handed over as a predefined one: libxml2 passes its text to
    // the characters callback. In an attribute value libxml2 would copy only the first byte
    // of a predefined entity's text, so there it gets an internal entity that is marked
    // checked (no content parsing) and the reference stays in the value as written.
    const bool inAttribute = context != nullptr && context->instate != XML_PARSER_CONTENT;
    auto [at, made] = entities.try_emplace({reinterpret_cast<const char*>(name), inAttribute});
    Entity& entry = at->second;
    if (made) {
      entry.name = reinterpret_cast<const char*>(name);
      entry.text = *text;
      std::memset(&entry.entity, 0, sizeof entry.entity);
      entry.entity.type = XML_ENTITY_DECL;
      entry.entity.name = reinterpret_cast<const xmlChar*>(entry.name.c_str());
      entry.entity.content = reinterpret_cast<xmlChar*>(entry.text.data());
      entry.entity.length = static_cast<int>(entry.text.size());
      entry.entity.etype = inAttribute ? XML_INTERNAL_GENERAL_ENTITY : XML_INTERNAL_PREDEFINED_ENTITY;
      entry.entity.checked = 2;  // checked, once, with no "<" in its text
      // libxml2 hands the raw text of a declaration of the same name to an entity whose
      // `orig` is empty, and never frees it there: this one has its own.
      entry.entity.orig = entry.entity.content;
    }
    return &entry.entity;
  }
};

namespace {

// The state of the parser reading on this thread, while its feed() runs.
thread_local SAXPushParser::State* tReading = nullptr;

void onProblem(void* state, xmlErrorPtr problem) {
  if (state != nullptr && problem != nullptr) static_cast<SAXPushParser::State*>(state)->note(*problem);
}

void onGenericProblem(void* state, const char* format, ...) {
  if (state == nullptr || format == nullptr) return;
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string& generic = static_cast<SAXPushParser::State*>(state)->generic;
  if (length > 0 && generic.size() < 4096) generic.append(text, std::min(static_cast<size_t>(length), sizeof text - 1));
}

xmlEntityPtr onEntity(void*, const xmlChar* name) {
  return tReading != nullptr && name != nullptr ? tReading->entity(name) : nullptr;
}

// While a parser reads on this thread, libxml2's error channels of this thread (which are the
// thread's own) lead into its state; afterwards they are reset to libxml2's defaults. Nothing
// of libxml2's reaches standard error.
class Reading {
 public:
  explicit Reading(SAXPushParser::State& state) : previous_(tReading) {
    tReading = &state;
    xml().setStructuredErrorFunc(&state, &onProblem);
    xml().setGenericErrorFunc(&state, &onGenericProblem);
  }
  ~Reading() {
    tReading = previous_;
    xml().setStructuredErrorFunc(previous_, previous_ != nullptr ? &onProblem : nullptr);
    xml().setGenericErrorFunc(previous_, previous_ != nullptr ? &onGenericProblem : nullptr);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

 private:
  SAXPushParser::State* previous_;
};

}  // namespace

namespace detail {

void loadXMLLibrary(const std::string& name) { loadXML(name); }

}  // namespace detail

SAXPushParser::SAXPushParser(const SAXCallbacks& callbacks, void* user) : state_(std::make_unique<State>()) {
  const XMLLibrary& api = xml();
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = callbacks.start;
  handler.endElementNs = callbacks.end;
  handler.characters = callbacks.characters;
  handler.ignorableWhitespace = callbacks.characters;
  handler.cdataBlock = callbacks.cdata != nullptr ? callbacks.cdata : &ignoreCDATA;
  // Undeclared entities are looked up among XHTML's names only; the document's own
  // declarations are never kept (no entity declaration callback), so none is ever expanded.
  handler.getEntity = &onEntity;
  Reading reading(*state_);
  const xmlParserCtxtPtr made = api.createPushParserCtxt(&handler, user, nullptr, 0, nullptr);
  if (made == nullptr) throw std::bad_alloc();
  context_ = made;
  state_->context = made;
  // XML_PARSE_HUGE: a long document read whole is not refused by libxml2's own bounds on a
  // text node, a name or how far it looks ahead ("Huge input lookup" once ten million bytes
  // sit on one line); the caller bounds the document (a reply's size limit).
  api.ctxtUseOptions(made, XML_PARSE_NONET | XML_PARSE_HUGE);
}

SAXPushParser::~SAXPushParser() {
  // The parser may keep a document of its own for the declarations it met; nothing of it
  // is used.
  const XMLLibrary& api = xml();  // loaded already: this parser was made
  Reading reading(*state_);
  const xmlParserCtxtPtr parser = context(context_);
  if (parser->myDoc != nullptr) {
    api.freeDoc(parser->myDoc);
    parser->myDoc = nullptr;
  }
  api.freeParserCtxt(parser);
}

bool SAXPushParser::ownsName(const XMLChar* name) const {
  const xmlDictPtr dict = context(context_)->dict;
  return dict != nullptr && xml().dictOwns(dict, name) == 1;
}

bool SAXPushParser::feed(std::string_view piece, bool last) {
  // The parser takes at most INT_MAX bytes at a time.
  constexpr size_t kSlice = size_t{1} << 30;
  Reading reading(*state_);
  do {
    const size_t size = std::min(piece.size(), kSlice);
    const bool end = last && size == piece.size();
    if (xml().parseChunk(context(context_), piece.data(), static_cast<int>(size), end ? 1 : 0) != 0 &&
        context(context_)->disableSAX != 0) {
      return false;
    }
    piece.remove_prefix(size);
  } while (!piece.empty());
  return true;
}

const std::string& SAXPushParser::problem() const {
  if (!state_->fatal.empty()) return state_->fatal;
  if (!state_->error.empty()) return state_->error;
  state_->genericLine = outside_text::oneLine(state_->generic);
  return state_->genericLine;
}

}  // namespace drovi
