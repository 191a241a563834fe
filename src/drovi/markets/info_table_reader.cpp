#include "drovi/markets/info_table_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "drovi/platform/numbers.h"
#include "drovi/platform/sax_push_parser.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

// The elements the reader looks at; everything else is `other`.
enum class Field { other, holding, issuer, value, shares, option };

// True when `name` is `lower` in any mix of ASCII case. A non-ASCII letter never lower-cases
// into a letter of the names looked for (the Kelvin sign gives "k", which none of them holds).
bool namedLike(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The local name of an element name as written: the last of its ":"-separated pieces that is
// not empty (the whole name when there is none).
std::string_view localName(std::string_view name) {
  while (!name.empty() && name.back() == ':') name.remove_suffix(1);
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Field fieldOf(const XMLChar* written) {
  const std::string_view name = localName(reinterpret_cast<const char*>(written));
  switch (name.size()) {
    case 9:
      if (namedLike(name, "infotable")) return Field::holding;
      if (namedLike(name, "sshprnamt")) return Field::shares;
      return Field::other;
    case 12:
      return namedLike(name, "nameofissuer") ? Field::issuer : Field::other;
    case 5:
      return namedLike(name, "value") ? Field::value : Field::other;
    case 7:
      return namedLike(name, "putcall") ? Field::option : Field::other;
    default:
      return Field::other;
  }
}

// `text` trimmed of white space and line breaks into `out`: the ASCII ones quickly, any other
// through the Unicode rules.
void assignTrimmed(std::string_view text, std::string& out) {
  text = text::trimmedOf(text, text::kASCIIWhiteSpace);
  if (!text.empty() &&
      (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80)) {
    out = text::trimmed(text);
    return;
  }
  out.assign(text);
}

double numberOf(std::string_view text) {
  text = text::trimmedOf(text, text::kASCIIWhiteSpace);
  std::string trimmed;
  // A number is ASCII; other blanks at its ends only need the Unicode rules when present.
  if (!text.empty() &&
      (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80)) {
    trimmed = text::trimmed(text);
    text = trimmed;
  }
  double number = 0;
  return readDecimal(text, number) ? number : 0;
}

}  // namespace

bool readDecimal(std::string_view text, double& number) {
  const std::optional<double> value = parseNumber<double>(text, {.plus = true});
  if (!value) return false;
  number = *value;
  return true;
}

struct InfoTableReader::State {
  explicit State(std::function<void(const InfoTableEntry&)> callback) : onEntry(std::move(callback)) {}

  // The parser hands over element names from its dictionary, one pointer per distinct name
  // that stays for the life of its context, so such a name's field is looked up once per
  // context. A name from anywhere else is looked up every time and never kept.
  Field fieldNamed(const XMLChar* name) {
    auto& slot = fields[(reinterpret_cast<std::uintptr_t>(name) >> 3) % fields.size()];
    if (slot.first == name) return slot.second;
    const Field field = fieldOf(name);
    if (parser != nullptr && parser->ownsName(name)) slot = {name, field};
    return field;
  }

  void start(const XMLChar* name) {
    const Field field = fieldNamed(name);
    if (field == Field::holding) {
      // The strings keep their storage from one holding to the next.
      inHolding = true;
      current.issuer.clear();
      current.value = 0;
      current.shares = 0;
      current.option.clear();
      openFields = 0;
    } else if (field != Field::other) {
      ++openFields;
    }
    collecting = inHolding && field != Field::other && field != Field::holding;
    text.clear();
  }

  void end(const XMLChar* name) {
    const Field field = fieldNamed(name);
    if (inHolding) {
      switch (field) {
        case Field::issuer:
          assignTrimmed(text, current.issuer);
          break;
        case Field::value:
          current.value = numberOf(text);
          break;
        case Field::shares:
          current.shares = numberOf(text);
          break;
        case Field::option:
          assignTrimmed(text, current.option);
          break;
        case Field::holding:
          inHolding = false;
          onEntry(current);
          break;
        case Field::other:
          break;
      }
    }
    if (field != Field::other && field != Field::holding && openFields > 0) --openFields;
    // Text after a child's end counts only inside a field's element.
    collecting = inHolding && openFields > 0;
    text.clear();
  }

  // Only a field's text is ever used: text elsewhere is emptied at the next start or end
  // before anything reads it.
  void characters(const XMLChar* data, int length) {
    if (collecting) text.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }

  static State& of(void* context) { return *static_cast<State*>(context); }
  static void onStart(void* context, const XMLChar* localName, const XMLChar* prefix, const XMLChar*, int,
                      const XMLChar**, int, int, const XMLChar**) {
    // The name as written: namespace prefixes play no part beyond being cut off.
    (void)prefix;
    of(context).start(localName);
  }
  static void onEnd(void* context, const XMLChar* localName, const XMLChar*, const XMLChar*) {
    of(context).end(localName);
  }
  static void onCharacters(void* context, const XMLChar* data, int length) { of(context).characters(data, length); }
  // CDATA sections are not taken: the parser drops them without a CDATA callback.

  void open() { parser = std::make_unique<SAXPushParser>(SAXCallbacks{&onStart, &onEnd, &onCharacters}, this); }

  void close() {
    parser.reset();
    fields.fill({nullptr, Field::other});
  }

  void feed(std::string_view piece, bool last) {
    if (done) return;
    if (parser == nullptr) open();
    if (!parser->feed(piece, last)) {
      stopped = true;
      problem = parser->problem();
      if (problem.empty()) problem = "the XML parser stopped";
      done = true;
      inHolding = false;
      return;
    }
    if (last) {
      done = true;
      inHolding = false;  // a holding still open at the end is never delivered
    }
  }

  std::function<void(const InfoTableEntry&)> onEntry;
  InfoTableEntry current;  // the holding being read, while `inHolding`
  bool inHolding = false;
  int openFields = 0;       // field elements open inside the holding
  bool collecting = false;  // the text now arriving can be a field's
  std::string text;
  std::array<std::pair<const XMLChar*, Field>, 64> fields{};  // names met, by pointer
  std::unique_ptr<SAXPushParser> parser;                      // made at the first piece
  bool stopped = false;
  std::string problem;  // the parser's words, once stopped
  bool done = false;
};

InfoTableReader::InfoTableReader(std::function<void(const InfoTableEntry&)> onEntry)
    : state_(std::make_unique<State>(std::move(onEntry))) {}

InfoTableReader::~InfoTableReader() { state_->close(); }

void InfoTableReader::push(std::string_view piece) {
  if (!piece.empty()) state_->feed(piece, false);
}

void InfoTableReader::finish() { state_->feed({}, true); }

void InfoTableReader::restart() {
  state_->close();
  state_->inHolding = false;
  state_->collecting = false;
  state_->text.clear();
  state_->stopped = false;
  state_->problem.clear();
  state_->done = false;
}

bool InfoTableReader::stopped() const { return state_->stopped; }

const std::string& InfoTableReader::problem() const { return state_->problem; }

}  // namespace drovi
