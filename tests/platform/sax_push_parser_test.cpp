// The SAX push parser on libxml2 loaded at run time: a document read through the callbacks,
// and the parser's own names.

#include "drovi/platform/sax_push_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovi {
namespace {

// What the callbacks record of one parse: a start tag as "<name", an end tag as "/name" and text
// as it comes, in document order. namesOwned turns false for good at the first start tag whose
// name the parser does not own.
struct SaxTrail {
  SAXPushParser* parser = nullptr;
  std::vector<std::string> events;
  bool namesOwned = true;
};

SaxTrail& trailOf(void* user) { return *static_cast<SaxTrail*>(user); }

void onSaxStart(void* user, const XMLChar* name, const XMLChar*, const XMLChar*, int, const XMLChar**, int, int,
                const XMLChar**) {
  SaxTrail& trail = trailOf(user);
  trail.events.push_back(std::string("<") + reinterpret_cast<const char*>(name));
  trail.namesOwned = trail.namesOwned && trail.parser->ownsName(name);
}

void onSaxEnd(void* user, const XMLChar* name, const XMLChar*, const XMLChar*) {
  trailOf(user).events.push_back(std::string("/") + reinterpret_cast<const char*>(name));
}

// libxml2 passes text with a length and no closing NUL, so the string must be built from both.
void onSaxText(void* user, const XMLChar* data, int length) {
  trailOf(user).events.push_back(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
}

TEST(SaxPushParserTest, ADocumentFedInPiecesReachesTheCallbacksWithTheParsersOwnNames) {
  SaxTrail trail;
  SAXPushParser parser({&onSaxStart, &onSaxEnd, &onSaxText}, &trail);
  // The parser needs the trail's address first, so the link back is set only now; it must be there
  // before feed, because onSaxStart calls through it.
  trail.parser = &parser;
  EXPECT_TRUE(parser.feed("<feed><title>Oil", false));
  EXPECT_TRUE(parser.feed(" up</title></feed>", true));
  std::string text;
  std::vector<std::string> tags;
  for (const std::string& event : trail.events) {
    // Tags are told from text by the first character alone, so a piece of text in this document
    // must not begin with either sign.
    if (event.starts_with("<") || event.starts_with("/")) {
      tags.push_back(event);
    } else {
      // A parser may hand over one run of text in several calls, so the pieces are joined before
      // comparing.
      text += event;
    }
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"<feed", "<title", "/title", "/feed"}));
  EXPECT_EQ(text, "Oil up");
  EXPECT_TRUE(trail.namesOwned);
  // The same characters as a name in the document, but stored outside the parser: ownsName goes by
  // the address, not the spelling.
  EXPECT_FALSE(parser.ownsName(reinterpret_cast<const XMLChar*>("title")));
  // A broken document stops the reading.
  SaxTrail broken;
  SAXPushParser second({&onSaxStart, &onSaxEnd, &onSaxText}, &broken);
  broken.parser = &second;
  EXPECT_FALSE(second.feed("<a><b></a>", true));
}

// The text a document gives the characters callback, and the parser's problem.
struct ReadText {
  std::string text;
  std::string problem;
  bool read = false;
};

void onTextOnly(void* user, const XMLChar* data, int length) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

// Reads a whole document in one feed with only the text callback set. The user pointer is the
// string itself, so onTextOnly cannot be combined with the SaxTrail callbacks.
ReadText readText(const std::string& document) {
  ReadText result;
  SAXPushParser parser({nullptr, nullptr, &onTextOnly}, &result.text);
  result.read = parser.feed(document, true);
  result.problem = parser.problem();
  return result;
}

// XHTML's names read as their characters without a DTD, whatever the document declares under
// them; the document's own entities stay unexpanded and end the reading, in libxml2's words,
// which never reach standard error.
TEST(SaxPushParserTest, XHTMLNamesReadAsCharactersAndProblemsAreKeptOffStandardError) {
  // text is what arrived before the reading ended: "a &nbspx; b" gives "a " and the problem, and "
  // b" never arrives.
  const struct {
    const char* name;
    std::string document;
    std::string text;
    bool read;
    std::string problem;
  } cases[] = {
      {"XHTML names", "<t>Caf&eacute;&nbsp;&euro;&amp;&lt;&#233;</t>", "Caf\u00e9\u00a0\u20ac&<\u00e9", true, ""},
      {"an XHTML name declared otherwise", "<!DOCTYPE t [<!ENTITY nbsp \"xx\">]><t>&nbsp;</t>", "\u00a0", true, ""},
      {"an undeclared name", "<t>a &nbspx; b</t>", "a ", false, "Entity 'nbspx' not defined (line 1)"},
      {"a name in the wrong case", "<t>&EACUTE;</t>", "", false, "Entity 'EACUTE' not defined (line 1)"},
      {"a declared entity", "<!DOCTYPE t [<!ENTITY own \"OWN\">]><t>&own;</t>", "", false,
       "Entity 'own' not defined (line 1)"},
      {"an external entity", "<!DOCTYPE t [<!ENTITY ext SYSTEM \"file:///etc/hostname\">]><t>&ext;</t>", "", false,
       "Entity 'ext' not defined (line 1)"},
      {"bytes the declared encoding cannot read",
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><t>\x81\x20\xff\xfe</t>", "", false,
       "input conversion failed due to input error, bytes 0x81 0x20 0xFF 0xFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing starts before the parser exists, so a message printed at any step of the reading
    // would show up here.
    testing::internal::CaptureStderr();
    const ReadText read = readText(c.document);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.read, c.read);
    EXPECT_EQ(read.problem, c.problem);
  }
}

}  // namespace
}  // namespace drovi
