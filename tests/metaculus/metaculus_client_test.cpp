/*
 * Checks how a site post becomes a question record, how ids and page addresses convert, where the
 * token and base address come from, and how requests are sent and fail. The reading tests need no
 * network: they run tables of JSON text through the reader. The request tests stack two fixtures:
 * the first unsets the environment variables and swaps in an in-memory secret store, then the
 * second points the client at a stub site and gives it that stub's token. That order matters,
 * since the unsetting would otherwise wipe the stub's settings. Two closing tests use neither
 * fixture: one looks questions up in a temporary database, the other checks short number text.
 */
#include "drovi/metaculus/metaculus_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/secret_store.h"
#include "drovi/records/time_util.h"
#include "support/comma_locale.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_metaculus.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

using test::EnvGuard;
using test::FakeSleeper;
using test::StubMetaculus;

// ---- Reading one post -------------------------------------------------------------------------

// A post around a question object given as JSON text: post id 7, post title "Post title".
JSONValue clientPost(const std::string& question) {
  // The argument is spliced in as it is, so it must be one complete JSON value. The brace added
  // last closes the post, not the question.
  return JSONValue::parse(R"({"id": 7, "title": "Post title", "question": )" + question + "}");
}

TEST(MetaculusPostReading, ReadsEveryFieldOfAFullPost) {
  // The question's id and title differ from the post's 7 and "Post title", so taking either from
  // the wrong level would show. One bound is a number and the other the text "250"; both must come
  // out as numbers.
  const JSONValue post = clientPost(R"({
      "id": 41, "title": "Will it rain?", "type": "numeric", "status": "open",
      "resolution_criteria": "Per the weather office.", "fine_print": "Rounded.", "description": "Dry year.",
      "scheduled_resolve_time": "2030-06-01T12:00:00Z", "my_forecasts": {"latest": {"probability_yes": 0.3}},
      "unit": "mm", "options": ["a", "b"], "open_lower_bound": true, "open_upper_bound": false,
      "scaling": {"range_min": -5, "range_max": "250", "zero_point": 1.5}})");
  const auto read = Metaculus::OpenQuestion::fromPost(post);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->questionID, 41);
  EXPECT_EQ(read->postID, 7);
  EXPECT_EQ(read->title, "Will it rain?");
  EXPECT_EQ(read->type, "numeric");
  // The three texts are labelled by the reader and joined by a blank line, criteria first and
  // background last.
  EXPECT_EQ(read->text,
            "Resolution criteria: Per the weather office.\n\nFine print: Rounded.\n\nBackground: Dry year.");
  EXPECT_EQ(read->resolves, TimeUtil::parseDate("2030-06-01T12:00:00Z"));
  EXPECT_TRUE(read->forecastBefore);
  EXPECT_EQ(read->unit, "mm");
  EXPECT_EQ(read->options, (std::vector<std::string>{"a", "b"}));
  // The values run range minimum, range maximum, zero point, open lower, open upper, size. The 201
  // stands nowhere in the JSON: it is the size a numeric question gets by itself.
  EXPECT_EQ(read->scale, (NumericSpec{-5, 250, 1.5, true, false, 201}));
  EXPECT_TRUE(read->supported());
}

// The rows end in one of three ways. A bad id, no title at either level or a status other than
// exactly "open" gives no record; an unknown type or an unusable axis gives a record that is not
// supported; the rest give a supported one.
TEST(MetaculusPostReading, EdgeCasesAndBadInput) {
  struct Case {
    const char* name;
    std::string post;  // the whole post as JSON text
    // When false, the members after it keep their defaults, because the loop stops checking that
    // row once the absence is confirmed.
    bool record;       // a record is made
    std::int64_t questionID = 0;
    std::string title = "";
    // For a discrete question the size is the outcome count plus one: 10 gives 11, 1 gives 2 and
    // 10,000 gives 10,001. Counts of 0, -1, 10,001, 1e12 or 10.5 leave no axis, while a missing
    // count gives 201.
    std::optional<int> size = {};  // the question's size; none: no axis
    // A numeric or discrete question needs an axis to be supported. Multiple choice does not need
    // its options for it, as one row shows.
    bool supported = false;
  };
  // Wraps like clientPost but stays text, because some rows spell out a post of their own with a
  // missing or fractional post id, and the loop parses them all alike.
  const auto inPost = [](const std::string& question) {
    return R"({"id": 7, "title": "Post title", "question": )" + question + "}";
  };
  // Ids must be whole, above 0 and below 9e15. That limit lies under 2^53, about 9.007e15, so a
  // double holds each accepted id exactly. Bounds must be finite, rise from minimum to maximum and
  // have a finite width: -1.5e308 to 1.5e308 passes the first two, but its width of 3e308
  // overflows a double. A count under scaling wins over the question's own even when it is bad, so
  // 0 there is not replaced by the 5 beside it.
  const Case cases[] = {
      {"binary", inPost(R"({"id": 12, "title": "Q", "type": "binary", "status": "open"})"), true, 12, "Q", {}, true},
      {"question id as numeric text",
       inPost(R"({"id": "12", "title": "Q", "type": "binary", "status": "open"})"),
       true,
       12,
       "Q",
       {},
       true},
      {"no question id", inPost(R"({"title": "Q", "type": "binary", "status": "open"})"), false},
      {"question id not whole", inPost(R"({"id": 12.7, "title": "Q", "type": "binary", "status": "open"})"), false},
      {"question id 0", inPost(R"({"id": 0, "title": "Q", "type": "binary", "status": "open"})"), false},
      {"question id negative", inPost(R"({"id": -3, "title": "Q", "type": "binary", "status": "open"})"), false},
      {"question id at 9e15", inPost(R"({"id": 9e15, "title": "Q", "type": "binary", "status": "open"})"), false},
      {"question id just below 9e15",
       inPost(R"({"id": 8999999999999999, "title": "Q", "type": "binary", "status": "open"})"),
       true,
       8999999999999999,
       "Q",
       {},
       true},
      {"question id beyond 64 bits", inPost(R"({"id": 1e300, "title": "Q", "type": "binary", "status": "open"})"),
       false},
      {"question id not a number", inPost(R"({"id": "twelve", "title": "Q", "type": "binary", "status": "open"})"),
       false},
      {"post id not whole", R"({"id": 7.5, "question": {"id": 12, "title": "Q", "type": "binary", "status": "open"}})",
       false},
      {"post id missing", R"({"question": {"id": 12, "title": "Q", "type": "binary", "status": "open"}})", false},
      {"post id at 9e15", R"({"id": 9e15, "question": {"id": 12, "title": "Q", "type": "binary", "status": "open"}})",
       false},
      {"no question at all", R"({"id": 7, "title": "Post title"})", false},
      {"question title missing: the post's",
       inPost(R"({"id": 12, "type": "binary", "status": "open"})"),
       true,
       12,
       "Post title",
       {},
       true},
      {"no title anywhere", R"({"id": 7, "question": {"id": 12, "type": "binary", "status": "open"}})", false},
      {"status capitalised", inPost(R"({"id": 12, "title": "Q", "type": "binary", "status": "Open"})"), false},
      {"status closed", inPost(R"({"id": 12, "title": "Q", "type": "binary", "status": "closed"})"), false},
      {"status missing", inPost(R"({"id": 12, "title": "Q", "type": "binary"})"), false},
      {"unknown type",
       inPost(R"({"id": 12, "title": "Q", "type": "date", "status": "open"})"),
       true,
       12,
       "Q",
       {},
       false},
      {"no type", inPost(R"({"id": 12, "title": "Q", "status": "open"})"), true, 12, "Q", {}, false},
      {"multiple choice without options",
       inPost(R"({"id": 12, "title": "Q", "type": "multiple_choice", "status": "open"})"),
       true,
       12,
       "Q",
       {},
       true},
      {"numeric without scaling",
       inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open"})"),
       true,
       12,
       "Q",
       {},
       false},
      {"numeric with an empty range",
       inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 0}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"numeric with the bounds reversed",
       inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open",
                  "scaling": {"range_min": 5, "range_max": 1}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"numeric bound not a number",
       inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open",
                  "scaling": {"range_min": "low", "range_max": 1}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"numeric bound written as infinity",
       inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open",
                  "scaling": {"range_min": 0, "range_max": "inf"}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"numeric width beyond a double",
       inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open",
                  "scaling": {"range_min": -1.5e308, "range_max": 1.5e308}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"numeric ignores an outcome count", inPost(R"({"id": 12, "title": "Q", "type": "numeric", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 10}})"),
       true, 12, "Q", 201, true},
      {"discrete count under scaling", inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 10}})"),
       true, 12, "Q", 11, true},
      {"discrete count on the question",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open", "inbound_outcome_count": 5,
                  "scaling": {"range_min": 0, "range_max": 10}})"),
       true, 12, "Q", 6, true},
      {"discrete without a count", inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 10}})"),
       true, 12, "Q", 201, true},
      {"discrete count 1", inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                                      "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 1}})"),
       true, 12, "Q", 2, true},
      {"discrete count 10,000", inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 10000}})"),
       true, 12, "Q", 10001, true},
      {"discrete count 0",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                                      "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 0}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"discrete count -1",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                                       "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": -1}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"discrete count 10,001",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 10001}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"discrete count 1e12",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                                         "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 1e12}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"discrete count not whole",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open",
                  "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 10.5}})"),
       true,
       12,
       "Q",
       {},
       false},
      {"discrete bad count under scaling is not replaced by the question's",
       inPost(R"({"id": 12, "title": "Q", "type": "discrete", "status": "open", "inbound_outcome_count": 5,
                  "scaling": {"range_min": 0, "range_max": 10, "inbound_outcome_count": 0}})"),
       true,
       12,
       "Q",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = Metaculus::OpenQuestion::fromPost(JSONValue::parse(c.post));
    // An ASSERT leaves the whole test at the first row that gets this wrong, so later rows are
    // then not run. The trace names the row.
    ASSERT_EQ(read.has_value(), c.record);
    // Rows that expect no record end here; reading through an empty optional below would be
    // undefined.
    if (!read) continue;
    EXPECT_EQ(read->questionID, c.questionID);
    // The rows that yield a record share post id 7, so it needs no column of its own.
    EXPECT_EQ(read->postID, 7);
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(read->scale.has_value(), c.size.has_value());
    // The comparison above is an EXPECT, which carries on after a mismatch, so both sides are
    // tested again before either is dereferenced.
    if (read->scale && c.size) {
      EXPECT_EQ(read->scale->size, *c.size);
    }
    EXPECT_EQ(read->supported(), c.supported);
  }
}

// Members of the wrong kind are dropped without losing the record: a criteria text of 5 adds
// nothing, and the options "Red", 3, "Blue" become two. The mark of an earlier forecast depends on
// "latest" being an object, so an empty object sets it and null does not.
TEST(MetaculusPostReading, TextForecastMarkOptionsAndDates) {
  struct Case {
    const char* name;
    // Spliced in after a trailing comma, so a row must give at least one member, without braces
    // around it, or the post would not parse.
    std::string members;  // question members after id, title, type and status
    std::string text;
    bool forecastBefore;
    std::vector<std::string> options;
    // Tells only whether a time was read, not which one. A bare day is enough; "soon" gives none,
    // yet the record is still made.
    bool resolves;
  };
  const Case cases[] = {
      {"only the fine print", R"("fine_print": "Small print.")", "Fine print: Small print.", false, {}, false},
      {"empty texts contribute nothing",
       R"("resolution_criteria": "", "description": "Back.")",
       "Background: Back.",
       false,
       {},
       false},
      {"a text that is not text", R"("resolution_criteria": 5)", "", false, {}, false},
      {"latest null", R"("my_forecasts": {"latest": null})", "", false, {}, false},
      {"latest an object", R"("my_forecasts": {"latest": {}})", "", true, {}, false},
      {"my_forecasts not an object", R"("my_forecasts": [1])", "", false, {}, false},
      {"texts and a number among the options", R"("options": ["Red", 3, "Blue"])", "", false, {"Red", "Blue"}, false},
      {"options not an array", R"("options": "Red")", "", false, {}, false},
      {"a day as the resolution time", R"("scheduled_resolve_time": "2031-02-03")", "", false, {}, true},
      {"an unreadable resolution time", R"("scheduled_resolve_time": "soon")", "", false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = Metaculus::OpenQuestion::fromPost(
        clientPost(R"({"id": 3, "title": "T", "type": "binary", "status": "open", )" + c.members + "}"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, c.text);
    EXPECT_EQ(read->forecastBefore, c.forecastBefore);
    EXPECT_EQ(read->options, c.options);
    EXPECT_EQ(read->resolves.has_value(), c.resolves);
  }
}

TEST(MetaculusSiteIDs, IDsAndQuestionPages) {
  struct IDCase {
    JSONValue value;
    std::optional<std::int64_t> id;
  };
  // Numeric text counts as a number, but true is refused instead of being read as 1. The value
  // 8.999999999999998e15 checks that a large id comes back to the last digit after passing through
  // a double.
  const IDCase ids[] = {{JSONValue(12), 12},
                        {JSONValue("12"), 12},
                        {JSONValue(12.7), std::nullopt},
                        {JSONValue(0), std::nullopt},
                        {JSONValue(9e15), std::nullopt},
                        {JSONValue(8.999999999999998e15), 8999999999999998},
                        {JSONValue(nullptr), std::nullopt},
                        {JSONValue(true), std::nullopt}};
  for (const IDCase& c : ids) EXPECT_EQ(Metaculus::siteID(c.value), c.id) << c.value.text();

  EXPECT_EQ(Metaculus::questionPage(123), "https://www.metaculus.com/questions/123/");
  // A round trip at the largest id accepted: writing the page address and reading it back must not
  // lose a digit.
  EXPECT_EQ(Metaculus::postIDFromPage(Metaculus::questionPage(8999999999999999)), 8999999999999999);
  struct PageCase {
    const char* address;
    std::optional<std::int64_t> post;
  };
  // Trailing slashes are dropped, then the last part must be plain digits within the same limits
  // as siteID. So "1e3" is not read as 1000, and the long run of nines, which does not fit in 64
  // bits, gives no id instead of a wrapped one. An address that is empty or all slashes leaves no
  // part to read.
  const PageCase pages[] = {
      {"https://www.metaculus.com/questions/123/", 123},
      {"https://www.metaculus.com/questions/123", 123},
      {"https://www.metaculus.com/questions/123//", 123},
      {"https://www.metaculus.com/questions/12.7/", std::nullopt},
      {"https://www.metaculus.com/questions/abc/", std::nullopt},
      {"https://www.metaculus.com/questions/0/", std::nullopt},
      {"https://www.metaculus.com/questions/-5/", std::nullopt},
      {"https://www.metaculus.com/questions/9000000000000000/", std::nullopt},
      {"https://www.metaculus.com/questions/99999999999999999999999/", std::nullopt},
      {"https://www.metaculus.com/questions/1e3/", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const PageCase& c : pages) EXPECT_EQ(Metaculus::postIDFromPage(c.address), c.post) << c.address;
}

// ---- Token and base address -------------------------------------------------------------------

class MetaculusEnvironment : public ::testing::Test {
 protected:
  MetaculusEnvironment() {
    // The call hands back the store it replaces, which is kept so that the destructor can put it
    // back.
    previous_ = useSecretStore(&secrets_);
    // A token or address set in the shell that runs the tests would otherwise decide their
    // results.
    for (const char* name : {"METACULUS_TOKEN", "DROVI_NO_KEYCHAIN", "DROVI_METACULUS_URL"}) env_.unset(name);
  }
  // A destructor's body runs before its members are destroyed, so the global pointer stops
  // referring to secrets_ while that object still exists.
  ~MetaculusEnvironment() override { useSecretStore(previous_); }

  EnvGuard env_;
  MemorySecretStore secrets_;
  // Borrowed, not owned: it is only handed back, never deleted here.
  SecretStore* previous_ = nullptr;
};

// A variable that is not empty wins, then a keychain item that is not empty, unless the keychain
// is switched off. Empty text counts as absent in both places, so the result is none and not an
// empty token.
TEST_F(MetaculusEnvironment, TokenFromTheEnvironmentElseTheKeychain) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // METACULUS_TOKEN; none: unset
    std::optional<std::string> stored;    // the keychain item; none: no item
    bool noKeychain;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the variable first", "env-token", "kc-token", false, "env-token"},
      {"an empty variable falls to the keychain", "", "kc-token", false, "kc-token"},
      {"an unset variable falls to the keychain", std::nullopt, "kc-token", false, "kc-token"},
      {"the keychain switched off", "", "kc-token", true, std::nullopt},
      {"the variable even with the keychain off", "env-token", "kc-token", true, "env-token"},
      {"an empty keychain item is none", std::nullopt, "", false, std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own guard, so the variables of one row do not reach the next. The last
    // rows depend on this: they expect no token, right after a row that set one.
    EnvGuard env;
    if (c.variable) env.set("METACULUS_TOKEN", *c.variable);
    // Even "0" switches the keychain off, as the expected results show: being set is what counts,
    // not the value. NoTokenFailsBeforeAnythingIsSent relies on the same rule with an empty value.
    if (c.noKeychain) env.set("DROVI_NO_KEYCHAIN", "0");
    // The store lasts for the whole test, so the previous row's item is removed first. A row
    // without a stored value must start with no item at all.
    secrets_.remove("local.drovi.app", "metaculus-token");
    // The account name is the client's constant here and a literal in the other calls, so the two
    // must stay equal: if the constant changed, the "later-token" check would fail.
    if (c.stored) secrets_.write("local.drovi.app", std::string(Metaculus::tokenAccount), *c.stored);
    EXPECT_EQ(Metaculus::token(), c.expected);
  }
  // Worked out afresh: a token stored while the program runs is the next call's.
  secrets_.write("local.drovi.app", "metaculus-token", "later-token");
  // The loop's guards are gone by now, which leaves the variable unset and the keychain switched
  // on, as the fixture set them up.
  EXPECT_EQ(Metaculus::token(), "later-token");
}

// The base address follows the rule of every outside service (serviceAddress): the variable
// when it is not empty, without trailing "/", else the site's own.
TEST_F(MetaculusEnvironment, BaseAddressComesFromItsVariable) {
  // Taken before the loop, while the variable is still unset. The empty value in the table is a
  // separate case with the same result.
  EXPECT_EQ(Metaculus::base(), "https://www.metaculus.com/api");
  const struct {
    const char* value;
    const char* base;
  } cases[] = {
      {"http://127.0.0.1:9/api", "http://127.0.0.1:9/api"},
      {"http://127.0.0.1:9/api//", "http://127.0.0.1:9/api"},
      {"", "https://www.metaculus.com/api"},
  };
  for (const auto& c : cases) {
    // Overwrites the previous row's value, so no reset is needed between rows.
    env_.set("DROVI_METACULUS_URL", c.value);
    EXPECT_EQ(Metaculus::base(), c.base) << c.value;
  }
}

TEST_F(MetaculusEnvironment, NoTokenFailsBeforeAnythingIsSent) {
  StubMetaculus site;
  // The address leads to a running stub and a token it accepts sits in the store, so the two
  // variables set below are all that can stop the calls.
  env_.set("DROVI_METACULUS_URL", site.baseURL());
  secrets_.write("local.drovi.app", "metaculus-token", site.token());
  env_.set("METACULUS_TOKEN", "");
  // Set but empty, which still switches the keychain off and keeps the stored token out of reach.
  env_.set("DROVI_NO_KEYCHAIN", "");
  // Runs one call and demands this kind and this exact message, so a change to the wording must be
  // made here too. A call that returns normally is reported by ADD_FAILURE; without it the helper
  // would pass silently.
  const auto expectNotConfigured = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const LLMError& error) {
      EXPECT_EQ(error.kind(), LLMError::Kind::NotConfigured);
      EXPECT_STREQ(error.what(), "No Metaculus token. Add your bot's token in Settings › Metaculus.");
    }
  };
  // Reading, posting and listing are each tried, so the check for a token has to hold on all three
  // ways in.
  expectNotConfigured([] { Metaculus::get("/posts/"); });
  expectNotConfigured([] { Metaculus::post("/comments/create/", JSONValue::object({})); });
  expectNotConfigured([] { Metaculus::openQuestions("t"); });
  // The exceptions alone do not show that nothing was sent; the stub's empty request log does.
  EXPECT_TRUE(site.requests().empty());
}

// ---- Requests against the stub site -----------------------------------------------------------

class MetaculusRequests : public MetaculusEnvironment {
 protected:
  MetaculusRequests() {
    // The base constructor has already run and unset these variables, so the values set here
    // stand. Tests in this fixture start with a working address and token.
    env_.set("DROVI_METACULUS_URL", site_.baseURL());
    env_.set("METACULUS_TOKEN", site_.token());
    // Handed over by address, so sleeper_ has to live as long as options_ is in use; as members of
    // one fixture they do.
    options_.sleeper = &sleeper_;
  }

  // Fails when a request the site saw, or `text`, holds the token.
  void expectNoTokenOutsideItsHeader(const std::string& text = "") {
    // With the default empty text this passes at once, and the call checks the recorded requests
    // alone.
    EXPECT_EQ(text.find(site_.token()), std::string::npos) << text;
    for (const test::SiteRequest& request : site_.requests()) {
      // The target holds path and query together, so a token placed in a query item is caught as
      // well. The authorization header is left out, being the one place where the token belongs.
      EXPECT_EQ(request.target.find(site_.token()), std::string::npos) << request.target;
      EXPECT_EQ(request.body.find(site_.token()), std::string::npos) << request.body;
    }
  }

  StubMetaculus site_;
  FakeSleeper sleeper_;
  HTTPOptions options_;
};

TEST_F(MetaculusRequests, ListingRequestAndItsQuestions) {
  std::vector<JSONValue> posts;
  // Post ids run from 101 to 150 and question ids from 201 to 250, so the two cannot be confused
  // unnoticed.
  for (int i = 1; i <= 50; ++i) posts.push_back(test::sitePost(100 + i, 200 + i, "Question " + std::to_string(i)));
  // Index 9 is the tenth post, rebuilt without a question id. It must be dropped alone, leaving 49
  // records and moving the eleventh post's question, 211, into its place.
  posts[9] =
      JSONValue::object({{"id", 110}, {"question", JSONValue::object({{"title", "no id"}, {"status", "open"}})}});
  site_.setPosts("spring cup/2026", posts);

  const std::vector<Metaculus::OpenQuestion> questions = Metaculus::openQuestions("spring cup/2026", options_);
  ASSERT_EQ(questions.size(), 49u);
  EXPECT_EQ(questions.front().questionID, 201);
  EXPECT_EQ(questions[9].questionID, 211);  // the post without a question id is left out
  EXPECT_EQ(questions.back().postID, 150);

  const auto listings = site_.requestsTo("GET", "/posts/");
  // Fifty posts fill the limit of 50 exactly, yet one request is expected: the client does not go
  // on to ask for a further page.
  ASSERT_EQ(listings.size(), 1u);
  // The items are compared as the stub decoded them, so the space and the slash in the tournament
  // name must have survived the encoding.
  EXPECT_EQ(listings[0].queryItems, (Metaculus::QueryItems{{"tournaments", "spring cup/2026"},
                                                           {"statuses", "open"},
                                                           {"forecast_type", "binary,multiple_choice,numeric,discrete"},
                                                           {"include_description", "true"},
                                                           {"limit", "50"},
                                                           {"order_by", "-hotness"}}));
  EXPECT_EQ(listings[0].path, "/api/posts/");
  EXPECT_EQ(listings[0].authorization, "Token " + site_.token());
  expectNoTokenOutsideItsHeader();
}

TEST_F(MetaculusRequests, ListingRepliesWithoutResultsGiveNoQuestions) {
  // Replies with status 200 whose shape is wrong in different ways: no results, results that are
  // not an array, a top-level array and a bare text. Each counts as an empty listing, not as a
  // failure.
  for (const char* reply : {R"({"next": null})", R"({"results": {"id": 1}})", R"([1, 2])", R"("text")"}) {
    SCOPED_TRACE(reply);
    site_.failListing("t", test::StubReply::json(200, reply));
    EXPECT_TRUE(Metaculus::openQuestions("t", options_).empty());
  }
}

TEST_F(MetaculusRequests, GetAppendsThePathAndAddsNoEmptyQuery) {
  site_.setPost(test::sitePost(55, 66, "Outcome"));
  site_.setResolution(55, "yes");
  // The empty query must add no "?" either, which the exact target below confirms.
  const JSONValue reply = Metaculus::get("/posts/55/", {}, options_);
  EXPECT_EQ(reply["question"]["resolution"].stringValue(), "yes");
  const auto reads = site_.requestsTo("GET", "/posts/55/");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].target, "/api/posts/55/");

  // The base is taken as it is, whatever path it ends in; query items are encoded whole.
  env_.set("DROVI_METACULUS_URL", site_.baseURL() + "/v2");
  // This call is expected to fail, but its request still reaches the stub's log, and that entry is
  // what the next lines read.
  EXPECT_THROW(Metaculus::get("/posts/55/", {{"a b", "c&d=e"}}, options_), LLMError);
  const std::vector<test::SiteRequest> seen = site_.requests();
  // The space becomes %20, "&" becomes %26 and "=" becomes %3D, in the name as in the value. Left
  // bare, the "&" in "c&d=e" would split one item into two.
  EXPECT_EQ(seen.back().target, "/api/v2/posts/55/?a%20b=c%26d%3De");
  expectNoTokenOutsideItsHeader();
}

TEST_F(MetaculusRequests, FailuresPassOnWithoutTheToken) {
  // An unusable base address.
  env_.set("DROVI_METACULUS_URL", "no address");
  // The token is set although the address is unusable, so the message must report the address
  // problem without quoting the token.
  try {
    Metaculus::get("/posts/", {}, options_);
    ADD_FAILURE() << "no failure";
  } catch (const LLMError& error) {
    expectNoTokenOutsideItsHeader(error.what());
  }
  // A site that refuses the token.
  env_.set("DROVI_METACULUS_URL", site_.baseURL());
  env_.set("METACULUS_TOKEN", "wrong-token-0123456789");
  // A good reply stands ready for this listing, yet the call ends in 401: the stub checks the
  // token before it answers.
  site_.failListing("t", test::StubReply::json(200, "{}"));
  try {
    Metaculus::openQuestions("t", options_);
    ADD_FAILURE() << "no failure";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.status(), 401);
    // The fixture's helper looks for the stub's own token, which is not the one in use here, so
    // the wrong token is searched for directly.
    EXPECT_EQ(std::string(error.what()).find("wrong-token-0123456789"), std::string::npos) << error.what();
  }
  EXPECT_EQ(site_.refusals(), std::vector<std::string>{"no valid token"});
  // A reply that is not JSON, quoting the token back (the error quotes the reply's start).
  env_.set("METACULUS_TOKEN", site_.token());
  site_.failListing("t", test::StubReply::html(200, "<html>" + site_.token() + "</html>"));
  try {
    Metaculus::openQuestions("t", options_);
    // The status was 200, so the request itself succeeded and the unreadable body is what fails;
    // that has its own exception type.
    ADD_FAILURE() << "no failure";
  } catch (const OutsideDocumentError& error) {
    // Just the token is replaced. The markup around it stays, so the message still shows what came
    // back.
    EXPECT_NE(std::string(error.what()).find("<html>[redacted]</html>"), std::string::npos) << error.what();
    expectNoTokenOutsideItsHeader(error.what());
  }
}

TEST_F(MetaculusRequests, PostsAreAuthenticatedAndARedirectFailsThem) {
  site_.setPosts("t", {test::sitePost(5, 6, "Yes or no")});
  // The body is an array holding one forecast. It fills probability_yes alone and carries the
  // other two fields as null.
  const JSONValue forecast = JSONValue::array({JSONValue::object({{"question", 6},
                                                                  {"source", "api"},
                                                                  {"probability_yes", 0.4},
                                                                  {"probability_yes_per_category", nullptr},
                                                                  {"continuous_cdf", nullptr}})});
  // HTTP clients commonly follow these three by repeating the request as a GET without its body.
  // The forecast would then be lost while the fetched page made it look posted, so a redirect has
  // to surface as an error with its own status.
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    site_.redirectNextPost(status);
    try {
      Metaculus::post("/questions/forecast/", forecast, options_);
      ADD_FAILURE() << "a redirected post counted as posted";
    } catch (const LLMError& error) {
      EXPECT_EQ(error.kind(), LLMError::Kind::Http);
      EXPECT_EQ(error.status(), status);
    }
  }
  // Nothing was fetched from the redirect's address, and nothing was taken.
  EXPECT_TRUE(site_.requestsTo("GET", "/redirected/").empty());
  EXPECT_TRUE(site_.forecasts().empty());

  // redirectNextPost affects one post at a time, so this fourth one is taken.
  Metaculus::post("/questions/forecast/", forecast, options_);
  const auto posted = site_.requestsTo("POST", "/questions/forecast/");
  // Three redirected posts and this one. A larger number would mean that a redirected post had
  // been sent again.
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted.back().status, 201);
  EXPECT_EQ(posted.back().authorization, "Token " + site_.token());
  EXPECT_EQ(site_.forecasts().size(), 1u);
  EXPECT_TRUE(sleeper_.sleeps().empty());
  expectNoTokenOutsideItsHeader();
}

// ---- Local question lookup --------------------------------------------------------------------

TEST(MetaculusQuestionLookup, FindsTheQuestionByOriginAndExternalID) {
  test::TempDir folder;
  // Declared after the folder and therefore destroyed before it, so the database is closed by the
  // time its directory goes.
  Store store(folder.file("lookup.sqlite").string());
  // Both questions carry the external id "41" and differ in origin. A key made of the external id
  // alone would merge them into one row.
  const std::int64_t site = QuestionStore(store.db(), systemClock())
                                .upsertQuestion({"Site question", "", std::nullopt, "", "metaculus", "41", "", {}})
                                .id;
  const std::int64_t other = QuestionStore(store.db(), systemClock())
                                 .upsertQuestion({"Other", "", std::nullopt, "", "polymarket", "41", "", {}})
                                 .id;
  EXPECT_NE(site, other);
  // A new QuestionStore for each call finds the rows, since they live in the database and not in
  // the object.
  EXPECT_EQ(QuestionStore(store.db(), systemClock()).questionID("metaculus", "41"), site);
  EXPECT_EQ(QuestionStore(store.db(), systemClock()).questionID("polymarket", "41"), other);
  EXPECT_EQ(QuestionStore(store.db(), systemClock()).questionID("metaculus", "42"), std::nullopt);
  // An empty origin and id must match nothing, and must not act as a wildcard.
  EXPECT_EQ(QuestionStore(store.db(), systemClock()).questionID("", ""), std::nullopt);
}

// ---- Short numbers ----------------------------------------------------------------------------

TEST(EngineNumber, ThreeDigitsBelowAHundredWholeAbove) {
  struct Case {
    double value;
    const char* text;
  };
  // Below a hundred the three digits are significant ones, not decimals: 0.001234 gives 0.00123.
  // 99.94 keeps its decimal as 99.9, while 99.96 rounds up to 100 and drops it. Larger values
  // round to a whole number and are written out in full, so 1e20 shows all its digits and no
  // exponent.
  const Case cases[] = {
      {150.4, "150"},         {-150, "-150"},
      {99.94, "99.9"},        {12.34, "12.3"},
      {0.5, "0.5"},           {99.96, "100"},
      {100, "100"},           {-99.96, "-100"},
      {0.001234, "0.00123"},  {0, "0"},
      {1234567.8, "1234568"}, {1e20, "100000000000000000000"},
      {std::nan(""), "nan"},  {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Engine::number(c.value), c.text) << c.value;

  // Switched on after the table, so that a machine without such a locale has already run the rows
  // above when it skips.
  test::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
  // The text must keep its point although the process locale would write "12,3".
  EXPECT_EQ(Engine::number(12.34), "12.3");
}

}  // namespace
}  // namespace drovi
