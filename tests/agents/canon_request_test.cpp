// Sending canon source checks: what is refused before anything is written, the request
// file's items and the action's fields, the pending marks written only after the dispatch,
// and a requests folder that is a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/agents_fixture.h"
#include "drovi/agents/canon_check.h"
#include "drovi/database/settings_store.h"
#include "drovi/llm/llm.h"
#include "support/stub_fleet.h"
#include "support/test_sql.h"

namespace drovi {
namespace canon_request_test {

// Runs requestSourceCheck on an engine whose rule table holds only what each test inserts, with a
// stub fleet working in the same drovi-exchange folder the engine writes to. The constructor
// empties the table and points the webhook address at the stub; a test then adds rules and makes
// the call. What happened is read from the files under requests(), the posts the stub received,
// the canon.checked settings and the log. Together these show the order the call keeps: module,
// unchecked rules, address, request file, dispatch, and the pending marks last.
class CanonRequest : public test::AgentsFixture {
 protected:
  CanonRequest() {
    // Rules already in the database would otherwise join the request and upset the exact item
    // lists and counts below.
    store().db().execute("DELETE FROM rule");
    env_.set("DROVI_SENTREL_URL", fleet_.url());
  }

  std::int64_t rule(const std::string& title, std::int64_t votes) {
    // Only title and votes vary. The fixed 'w', 't' and 'f' come back in the request as "When w:
    // t. Fails when f.".
    return store().db().insert(
        "INSERT INTO rule(module, title, cond, implication, fails_when, votes, provenance, source, created_at) "
        "VALUES('psychology', ?, 'w', 't', 'f', ?, 'seed', 'James, Principles', 0)",
        {title, votes});
  }

  std::vector<std::filesystem::path> requestFiles() {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    // With the error code, a missing folder gives an empty list instead of an exception, so tests
    // can ask before anything was written.
    for (const auto& entry : std::filesystem::directory_iterator(requests(), error)) out.push_back(entry.path());
    return out;
  }

  std::filesystem::path requests() const { return dir_.path() / "drovi-exchange" / "requests"; }

  // Built from dir_, which the base class has made by then, and ready before the constructor body
  // asks it for its url.
  test::StubFleet fleet_{dir_.path() / "drovi-exchange"};
};

TEST_F(CanonRequest, RefusesModulesOutsideTheCanonBeforeAnythingElse) {
  // "Psychology" differs from an accepted module only in its capital, so names are matched
  // exactly.
  for (const char* module : {"ai", "Psychology", "nothing"}) {
    try {
      requestSourceCheck(engine(), module);
      ADD_FAILURE() << module;
    } catch (const LLMError& error) {
      EXPECT_EQ(error.kind(), LLMError::Kind::Failed);
      EXPECT_EQ(std::string(error.what()), std::string(module) + " is not one of the canon's modules");
    }
  }
  EXPECT_TRUE(fleet_.requests().empty());
}

TEST_F(CanonRequest, NothingLeftToCheckSendsNothingEvenWithoutAnAddress) {
  const std::int64_t checked = rule("checked", 3);
  SettingsStore(store().db()).set("canon.checked." + std::to_string(checked), "supported");
  // Removed on purpose: the result is nullopt and not a NotConfigured error, because an empty list
  // ends the call before the address matters.
  env_.unset("DROVI_SENTREL_URL");
  EXPECT_EQ(requestSourceCheck(engine(), "psychology"), std::nullopt);
  EXPECT_TRUE(requestFiles().empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CanonRequest, WithoutAnAddressNothingIsWritten) {
  rule("unchecked", 1);
  env_.set("DROVI_SENTREL_URL", "mailto:fleet");
  try {
    requestSourceCheck(engine(), "psychology");
    ADD_FAILURE();
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::NotConfigured);
    EXPECT_EQ(std::string(error.what()), "Sentrel's webhook is not set up.");
  }
  // Not even the folder is made, so the address has to be checked before the first write.
  EXPECT_FALSE(std::filesystem::exists(requests()));
}

TEST_F(CanonRequest, SendsTheUncheckedPrinciplesAndMarksThemPending) {
  // Inserted as 1, 7, 4 votes, so neither id order nor its reverse gives the expected high, mid,
  // low.
  const std::int64_t low = rule("low", 1);
  const std::int64_t high = rule("high", 7);
  const std::int64_t mid = rule("mid", 4);
  const std::optional<std::string> id = requestSourceCheck(engine(), "psychology");
  ASSERT_TRUE(id);

  const std::vector<std::filesystem::path> files = requestFiles();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const JSONValue request = JSONValue::parse(text);
  // Writing the parsed value out again must give the same bytes, which fixes the layout as well as
  // the content.
  EXPECT_EQ(text, request.text(true));  // pretty, keys sorted
  std::vector<std::int64_t> order;
  for (const JSONValue& item : request["items"].arrayValue()) order.push_back(*item["rule_id"].intValue());
  EXPECT_EQ(order, (std::vector<std::int64_t>{high, mid, low}));
  EXPECT_EQ(request["items"][size_t{0}], JSONValue::object({{"principle", "When w: t. Fails when f."},
                                                            {"rule_id", high},
                                                            {"source", "James, Principles"},
                                                            {"title", "high"},
                                                            {"votes", 7}}));
  EXPECT_EQ(request["module"], JSONValue("psychology"));

  const JSONValue posted = fleet_.requests().at(0);
  EXPECT_EQ(posted["action"], JSONValue("check_sources"));
  EXPECT_EQ(posted["id"], JSONValue(*id));
  EXPECT_EQ(posted["count"], JSONValue(3));
  // The post names the file relative to the exchange folder and does not carry the items
  // themselves.
  EXPECT_EQ(posted["items_file"], JSONValue("requests/" + files[0].filename().string()));
  EXPECT_TRUE(posted["answer_format"].stringValue()->starts_with("Read the principles in the items file."));
  for (std::int64_t r : {low, high, mid})
    EXPECT_EQ(SettingsStore(store().db()).get("canon.checked." + std::to_string(r)), "pending " + *id);
  // A pending mark already takes a rule off the unchecked list, so a second request would not send
  // it again.
  EXPECT_TRUE(uncheckedPrinciples(engine().store(), "psychology").empty());
  EXPECT_EQ(logLines().back(), "Sent 3 human psychology principles to Sentrel to check their sources (" + *id + ")");
}

TEST_F(CanonRequest, AFailedDispatchKeepsTheFileAndMarksNoRule) {
  const std::int64_t r = rule("one", 1);
  env_.set("DROVI_SENTREL_URL", "http://127.0.0.1:9/hook");
  EXPECT_ANY_THROW(requestSourceCheck(engine(), "psychology"));
  // The file is written before the post and stays after a failure. The rule keeps no mark, so it
  // can still be requested later.
  EXPECT_EQ(requestFiles().size(), 1u);
  EXPECT_EQ(SettingsStore(store().db()).get("canon.checked." + std::to_string(r)), std::nullopt);
}

TEST_F(CanonRequest, ARequestsFolderThatIsALinkIsRefused) {
  rule("one", 1);
  const std::filesystem::path elsewhere = dir_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The parent must exist before the link can be created in it.
  std::filesystem::create_directories(requests().parent_path());
  std::filesystem::create_directory_symlink(elsewhere, requests());
  EXPECT_THROW(requestSourceCheck(engine(), "psychology"), std::filesystem::filesystem_error);
  // Looks behind the link: the refusal has to come before a file is written through it.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_TRUE(fleet_.requests().empty());
}

}  // namespace canon_request_test
}  // namespace drovi
