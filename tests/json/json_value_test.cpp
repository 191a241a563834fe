#include "drovi/json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/comma_locale.h"

namespace drovi {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Writing

struct WriteCase {
  const char* name;
  JSONValue value;
  const char* compact;
};

TEST(JSONWrite, ExactText) {
  const std::vector<WriteCase> cases = {
      {"whole 3.0", 3.0, "3"},
      {"negative zero", -0.0, "0"},
      {"0.1", 0.1, "0.1"},
      {"1e15 whole", 1e15, "1000000000000000"},
      {"just below 9e15", 8999999999999999.0, "8999999999999999"},
      {"9e15 is not below the bound", 9e15, "9e+15"},
      {"1e16 in exponent form", 1e16, "1e+16"},
      {"negative whole", -42.0, "-42"},
      {"fraction", -2.5, "-2.5"},
      {"tiny", 1.5e-7, "1.5e-07"},
      {"shortest round trip", 0.30000000000000004, "0.30000000000000004"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"null", nullptr, "null"},
      {"slash unescaped", "a/b", "\"a/b\""},
      {"quote and backslash", "say \"hi\" \\ ok", "\"say \\\"hi\\\" \\\\ ok\""},
      {"short control escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other control characters", std::string("\x01\x1f\x00x", 4), "\"\\u0001\\u001f\\u0000x\""},
      {"DEL and non-ASCII unchanged", "\x7f\xc3\xa9\xe2\x80\xa8", "\"\x7f\xc3\xa9\xe2\x80\xa8\""},
      {"keys sorted byte-wise at every depth",
       JSONValue::object({{"b", 1}, {"a", JSONValue::object({{"z", 1}, {"Z", 2}, {"_", 3}})}}),
       "{\"a\":{\"Z\":2,\"_\":3,\"z\":1},\"b\":1}"},
      {"nested arrays", JSONValue::array({1, JSONValue::array({}), JSONValue::object({})}), "[1,[],{}]"},
      {"NaN inside an array", JSONValue::array({1, JSONValue::array({kNaN})}), "null"},
      {"infinity deep in an object",
       JSONValue::object({{"a", JSONValue::object({{"b", JSONValue::array({"x", -kInf})}})}}), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.text(), c.compact) << c.name;
  }
}

TEST(JSONWrite, IllFormedUTF8IsWrittenRepairedSoItReadsBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"ok \xc3\xa9 then \"\x80\"", "\"ok \xc3\xa9 then \\\"\xef\xbf\xbd\\\"\""},
  };
  for (const auto& [raw, written] : cases) {
    const JSONValue v = JSONValue::object({{raw, raw}});
    EXPECT_EQ(JSONValue(raw).text(), written) << raw;
    EXPECT_NO_THROW(JSONValue::parse(v.text())) << raw;
    EXPECT_NO_THROW(JSONValue::parse(v.text(true))) << raw;
  }
}

TEST(JSONWrite, PrettyForm) {
  const JSONValue v = JSONValue::object({
      {"list", JSONValue::array({1, JSONValue::object({{"k", "v"}}), JSONValue::array({})})},
      {"empty", JSONValue::object({})},
      {"a", true},
  });
  EXPECT_EQ(v.text(true),
            "{\n"
            "  \"a\" : true,\n"
            "  \"empty\" : {},\n"
            "  \"list\" : [\n"
            "    1,\n"
            "    {\n"
            "      \"k\" : \"v\"\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(JSONValue(5).text(true), "5");
  EXPECT_EQ(JSONValue::array({kNaN}).text(true), "null");
}

TEST(JSONWrite, NumbersIgnoreTheProcessLocale) {
  // A locale with a decimal comma must not leak into written or read numbers.
  test::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma available";
  EXPECT_EQ(JSONValue(0.25).text(), "0.25");
  EXPECT_EQ(JSONValue(1e16).text(), "1e+16");
  EXPECT_EQ(JSONValue("0.25").doubleValue(), 0.25);
  EXPECT_EQ(JSONValue("0,25").doubleValue(), std::nullopt);
  EXPECT_EQ(JSONValue::parse("[1.5, 1.25e300]").text(), "[1.5,1.25e+300]");
}

// ---------------------------------------------------------------------------------------
// Parsing

TEST(JSONParse, ReadsEveryKindAndRoundTrips) {
  const std::string text =
      " {\"b\": [1, -2.5e3, 0, -0, 1E2, true, false, null, \"\\u00e9\\ud83d\\ude00\\/\"],"
      " \"a\": {\"x\": {}}, \"c\": [] } ";
  const JSONValue v = JSONValue::parse(text);
  ASSERT_EQ(v.kind(), JSONValue::Kind::Object);
  const auto& b = v["b"].arrayValue();
  ASSERT_EQ(b.size(), 9u);
  EXPECT_EQ(b[1].doubleValue(), -2500.0);
  EXPECT_TRUE(std::signbit(*b[3].doubleValue()));
  EXPECT_EQ(b[4].doubleValue(), 100.0);
  EXPECT_EQ(b[5].boolValue(), true);
  EXPECT_TRUE(b[7].isNull());
  EXPECT_EQ(b[8].stringValue(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(v.text(),
            "{\"a\":{\"x\":{}},\"b\":[1,-2500,0,0,100,true,false,null,\"\xc3\xa9\xf0\x9f\x98\x80/\"],\"c\":[]}");
  EXPECT_EQ(JSONValue::parse(v.text()), v);
  EXPECT_EQ(JSONValue::parse(v.text(true)), v);
}

TEST(JSONParse, AnyKindAtTopLevel) {
  EXPECT_EQ(JSONValue::parse("42"), JSONValue(42));
  EXPECT_EQ(JSONValue::parse("\"x\""), JSONValue("x"));
  EXPECT_EQ(JSONValue::parse(" null\n"), JSONValue());
  EXPECT_EQ(JSONValue::parse("true"), JSONValue(true));
}

TEST(JSONParse, NumbersAtTheEdges) {
  EXPECT_EQ(JSONValue::parse("123456789012345678901234567890").doubleValue(), 1.2345678901234568e29);
  EXPECT_EQ(JSONValue::parse("9007199254740993").doubleValue(), 9007199254740992.0);
  EXPECT_EQ(JSONValue::parse("0.1").doubleValue(), 0.1);
  EXPECT_EQ(JSONValue::parse("1e-400").doubleValue(), 0.0);
  EXPECT_EQ(JSONValue::parse("4.9e-324").doubleValue(), 4.9e-324);
  EXPECT_THROW(JSONValue::parse("1e400"), JSONParseError);
  EXPECT_THROW(JSONValue::parse("-1e309"), JSONParseError);
}

TEST(JSONParse, LaterRepeatedKeyWins) { EXPECT_EQ(JSONValue::parse("{\"a\":1,\"a\":2}")["a"], JSONValue(2)); }

TEST(JSONParse, GivesTheTextOfEachElementOfAnArrayAsWritten) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string_view> elements;
  } cases[] = {
      {"scalars, spaced", " [ 1 ,\n\t\"a\" ,true,null , -2.50e1 ] ", {"1", "\"a\"", "true", "null", "-2.50e1"}},
      // Brackets, commas and escaped quotes inside strings, and nested containers, are one
      // element each, kept byte for byte (key order, spacing and escapes as written).
      {"nested",
       R"([{"b" : [1,2], "a":"],\"}"}, [[]], {}, "\u00e9,]"])",
       {R"({"b" : [1,2], "a":"],\"}"})", "[[]]", "{}", R"("\u00e9,]")"}},
      {"empty", "[ ]", {}},
      {"an object has no elements", R"({"a":[1,2]})", {}},
      {"a scalar has none", "7", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> elements = {"left over"};
    const JSONValue value = JSONValue::parse(c.text, elements);
    EXPECT_EQ(value, JSONValue::parse(c.text));
    EXPECT_EQ(elements, c.elements);
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(JSONValue::parse(elements[i]), value[i]);
    }
  }
  // A text that does not parse throws as parse does and leaves the list as it was.
  std::vector<std::string_view> elements = {"kept"};
  EXPECT_THROW(JSONValue::parse("[1, 2", elements), JSONParseError);
  EXPECT_EQ(elements, std::vector<std::string_view>{"kept"});
}

struct Refusal {
  const char* name;
  std::string text;
  size_t offset;
};

TEST(JSONParse, RefusesEverythingButOneStrictJSONText) {
  const std::vector<Refusal> cases = {
      {"empty text", "", 0},
      {"only white space", "  \n", 3},
      {"trailing comma in array", "[1,2,]", 5},
      {"trailing comma in object", "{\"a\":1,}", 7},
      {"line comment", "[1] // note", 4},
      {"block comment", "/* c */ [1]", 0},
      {"single quotes", "['a']", 1},
      {"single-quoted key", "{'a':1}", 1},
      {"unquoted key", "{a:1}", 1},
      {"NaN word", "NaN", 0},
      {"Infinity word", "[Infinity]", 1},
      {"negative infinity", "-Infinity", 0},
      {"leading zero", "012", 0},
      {"leading zero negative", "[-01]", 1},
      {"plus sign", "+1", 0},
      {"bare decimal point", ".5", 0},
      {"no fraction digits", "1.", 0},
      {"no exponent digits", "1e+", 0},
      {"hexadecimal", "0x10", 1},
      {"bad escape", "\"\\x41\"", 1},
      {"short unicode escape", "\"\\u12\"", 1},
      {"lone high surrogate", "\"\\ud800\"", 1},
      {"lone low surrogate", "\"a\\udc00\"", 2},
      {"high surrogate then non-low", "\"\\ud800\\u0041\"", 1},
      {"raw newline in string", "\"a\nb\"", 2},
      {"raw tab in string", "[\"\t\"]", 2},
      {"unterminated string", "\"abc", 0},
      {"invalid UTF-8 byte", "\"a\xff\"", 2},
      {"overlong UTF-8", "\"\xc0\xaf\"", 1},
      {"UTF-8 surrogate", "\"\xed\xa0\x80\"", 1},
      {"cut UTF-8 sequence", "\"\xe2\x82\"", 1},
      {"trailing garbage", "{} x", 3},
      {"two values", "1 2", 2},
      {"missing colon", "{\"a\" 1}", 5},
      {"missing comma", "[1 2]", 3},
      {"unclosed array", "[1,", 3},
      {"mismatched close", "[1}", 2},
      {"truncated word", "tru", 0},
      {"capitalised word", "True", 0},
  };
  for (const auto& c : cases) {
    try {
      JSONValue::parse(c.text);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const JSONParseError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("byte " + std::to_string(c.offset)), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(JSONParse, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const int limit = JSONValue::kMaxDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_NO_THROW(JSONValue::parse(ok));
  const std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_THROW(JSONValue::parse(tooDeep), JSONParseError);
  const std::string hostile(1'000'000, '[');
  EXPECT_THROW(JSONValue::parse(hostile), JSONParseError);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(JSONValue::parse(objects), JSONParseError);
}

// ---------------------------------------------------------------------------------------
// Accessors

TEST(JSONAccess, MissingOrWrongKindGivesNullNothingOrEmpty) {
  const JSONValue obj = JSONValue::object({{"a", 1}, {"s", "text"}});
  const JSONValue empty = JSONValue::array({});
  const JSONValue num = 5;
  EXPECT_TRUE(obj["missing"].isNull());
  EXPECT_TRUE(empty[size_t{0}].isNull());
  EXPECT_TRUE(num["a"].isNull());
  EXPECT_TRUE(num[size_t{0}].isNull());
  EXPECT_TRUE(obj[size_t{0}].isNull());
  EXPECT_TRUE(obj["a"]["deeper"][size_t{3}].isNull());
  EXPECT_TRUE(obj["s"].arrayValue().empty());
  EXPECT_EQ(obj["s"].objectValue(), nullptr);
  EXPECT_EQ(JSONValue(7).stringValue(), std::nullopt);
  EXPECT_EQ(JSONValue(true).stringValue(), std::nullopt);
  EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
  EXPECT_EQ(JSONValue("true").boolValue(), std::nullopt);
  EXPECT_EQ(JSONValue(true).doubleValue(), std::nullopt);
  EXPECT_EQ(JSONValue().doubleValue(), std::nullopt);
  ASSERT_NE(obj.objectValue(), nullptr);
  EXPECT_EQ(obj.objectValue()->size(), 2u);
  EXPECT_FALSE(JSONValue().objectValue());
  EXPECT_TRUE(JSONValue().isNull());
  EXPECT_FALSE(JSONValue(false).isNull());
}

struct NumberCase {
  const char* name;
  JSONValue value;
  std::optional<double> asDouble;
  std::optional<int64_t> asInt;
};

TEST(JSONAccess, NumbersFromTexts) {
  const std::vector<NumberCase> cases = {
      {"number", 7, 7.0, 7},
      {"blanks around", " 0.35 ", 0.35, 0},
      {"tabs around", "\t2.5\t", 2.5, 2},
      {"percent", "35%", 0.35, 0},
      {"percent above one", "150%", 1.5, 1},
      {"percent cut toward zero", "70%", 0.7, 0},
      {"blank before percent", "35 %", std::nullopt, std::nullopt},
      {"line break not stripped", "0.35\n", std::nullopt, std::nullopt},
      {"leading line break", "\n0.35", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"only percent", "%", std::nullopt, std::nullopt},
      {"thousands separator", "1,000", std::nullopt, std::nullopt},
      {"space inside", "1 000", std::nullopt, std::nullopt},
      {"trailing letter", "12abc", std::nullopt, std::nullopt},
      {"plus sign", "+4", 4.0, 4},
      {"hexadecimal", "0x10", 16.0, 16},
      {"hexadecimal percent", "0x10%", 0.16, 0},
      {"exponent", "1e3", 1000.0, 1000},
      {"negative fraction", "-2.9", -2.9, -2},
      {"number 3.99", 3.99, 3.99, 3},
      {"number -2.9", -2.9, -2.9, -2},
      {"huge number", 1e300, 1e300, std::nullopt},
      {"text 1e300", "1e300", 1e300, std::nullopt},
      {"int64 max bound", 9223372036854775808.0, 9223372036854775808.0, std::nullopt},
      {"int64 min", -9223372036854775808.0, -9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {"just below 2^63", 9223372036854774784.0, 9223372036854774784.0, 9223372036854774784},
      // Only finite values are read: the words strtod knows for the others, a text beyond
      // the range of a double and a number built with such a value all give nothing.
      {"inf word", "inf", std::nullopt, std::nullopt},
      {"Infinity word", "-Infinity", std::nullopt, std::nullopt},
      {"infinite number", kInf, std::nullopt, std::nullopt},
      {"inf percent", "inf%", std::nullopt, std::nullopt},
      {"beyond a double", "1e999", std::nullopt, std::nullopt},
      {"beyond a double, percent", "-1e999%", std::nullopt, std::nullopt},
      {"nan word", "nan", std::nullopt, std::nullopt},
      {"NaN word", " NaN ", std::nullopt, std::nullopt},
      {"nan percent", "NAN%", std::nullopt, std::nullopt},
      {"nan with a payload", "nan(0x1)", std::nullopt, std::nullopt},
      {"not-a-number number", kNaN, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.doubleValue(), c.asDouble) << c.name;
    EXPECT_EQ(c.value.intValue(), c.asInt) << c.name;
  }
}

TEST(JSONAccess, EqualityFollowsValues) {
  EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
  EXPECT_NE(JSONValue(kNaN), JSONValue(kNaN));
  EXPECT_NE(JSONValue::array({kNaN}), JSONValue::array({kNaN}));
  EXPECT_EQ(JSONValue(), JSONValue(nullptr));
  EXPECT_NE(JSONValue(1), JSONValue(true));
  EXPECT_NE(JSONValue("1"), JSONValue(1));
  EXPECT_NE(JSONValue::array({}), JSONValue::object({}));
  EXPECT_NE(JSONValue::array({1, 2}), JSONValue::array({1}));
  EXPECT_EQ(JSONValue::parse("{\"b\":[1,{\"c\":null}],\"a\":\"x\"}"),
            JSONValue::object({{"a", "x"}, {"b", JSONValue::array({1, JSONValue::object({{"c", nullptr}})})}}));
  EXPECT_NE(JSONValue::object({{"a", 1}}), JSONValue::object({{"a", 1}, {"b", 1}}));
}

TEST(JSONBuild, LiteralsSetAndPush) {
  const JSONValue o = JSONValue::object({{"k", 1}, {"k", 2}});
  EXPECT_EQ(o.text(), "{\"k\":2}");
  JSONValue body;
  body.set("model", "m").set("n", int64_t{3});
  body.set("n", 4);
  JSONValue list;
  list.push("a").push(JSONValue::array({}));
  body.set("list", list);
  EXPECT_EQ(body.text(), "{\"list\":[\"a\",[]],\"model\":\"m\",\"n\":4}");
  JSONValue scalar = 5;
  scalar.push(1);
  EXPECT_EQ(scalar.text(), "[1]");
  // Copies are independent.
  JSONValue copy = body;
  copy.set("model", "other");
  EXPECT_EQ(body["model"].stringValue(), "m");
  EXPECT_EQ(JSONValue(std::string_view("sv")).stringValue(), "sv");
  EXPECT_EQ(JSONValue(size_t{12}).doubleValue(), 12.0);
}

}  // namespace
}  // namespace drovi
