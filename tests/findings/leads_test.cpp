// Leads: ideas and claims stored once, the listing's order and fields, the verdicts read from
// finished checks, and sending a lead for a check through a fake dispatch that finishes at
// once (and the refusals when no one can check it).
#include "drovi/findings/leads.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/agents/agent_services.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// The text is searched for stems such as "support", "confirm", "refut" and "disput", and the first
// one that counts decides the status. In "not supported; refuted by the ministry" the first stem
// follows "not" and is passed over, so "refuted" makes it disputed. "true" and "false" are
// stricter: they decide when they stand alone, but "probably false" and "not true" both stay
// unclear. Text that matches nothing, including empty text, is unclear as well.
TEST(LeadVerdicts, TheVerdictWordDecidesTheStatus) {
  const std::vector<std::pair<std::string, Lead::Status>> cases = {
      {"supported", Lead::Status::supported},
      {"supported by two wires", Lead::Status::supported},
      {"largely supported", Lead::Status::supported},
      {"well-supported", Lead::Status::supported},
      {"true", Lead::Status::supported},
      {"confirmed", Lead::Status::supported},
      {"refuted", Lead::Status::disputed},
      {"disputed", Lead::Status::disputed},
      {"false", Lead::Status::disputed},
      {"probably false", Lead::Status::unclear},
      {"not true", Lead::Status::unclear},
      // A stem counts only where a word starts and not right after "not" or "no".
      {"unsupported", Lead::Status::unclear},
      {"not supported", Lead::Status::unclear},
      {"no support found", Lead::Status::unclear},
      {"undisputed", Lead::Status::unclear},
      {"not disputed", Lead::Status::unclear},
      {"not supported; refuted by the ministry", Lead::Status::disputed},
      {"not refuted, supported", Lead::Status::supported},
      {"nonsupport", Lead::Status::unclear},
      {"", Lead::Status::unclear},
      {"unclear", Lead::Status::unclear},
  };
  for (const auto& [word, status] : cases) EXPECT_EQ(Leads::verdict(word), status) << word;
}

TEST(LeadFields, SummaryUrlAndSphereFromBodyAndSourceName) {
  struct Case {
    std::string body;
    std::string summary;
    std::optional<std::string> url;
  };
  // The marker ends the summary even when what follows is no web address: "Source: notes.md" is
  // cut from the text and still gives no url. Without a marker the whole body is the summary.
  // Spaces and tabs between the marker and the address are skipped, and the address ends at the
  // next blank.
  const std::vector<Case> cases = {
      {"A sentence. Source: https://a.example/x and more", "A sentence.", "https://a.example/x"},
      {"A sentence. Source: notes.md", "A sentence.", std::nullopt},
      {"No marker at all", "No marker at all", std::nullopt},
      // The marker written last counts: a summary quoting the words keeps its tail.
      {"He said Source: unnamed. Then more. Outlet: mainstream. Source:  \thttps://b.example/y",
       "He said Source: unnamed. Then more. Outlet: mainstream.", "https://b.example/y"},
  };
  for (const Case& c : cases) {
    // Only the body is filled in, which shows that summary() needs nothing else from the lead.
    Lead lead;
    lead.body = c.body;
    EXPECT_EQ(lead.summary(), c.summary) << c.body;
    EXPECT_EQ(Leads::url(c.body), c.url) << c.body;
  }
  // A sphere comes from the title after "Sentrel: ", and a trailing "(community)" does not disturb
  // the match. A bare "Sentrel" has no title to look up, and "Energy wire" lacks the prefix, so
  // both give an empty string rather than an error.
  EXPECT_EQ(Leads::sphere("Sentrel: Energy and commodities"), "energy");
  EXPECT_EQ(Leads::sphere("Sentrel: Money and currency (community)"), "monetary");
  EXPECT_EQ(Leads::sphere("Sentrel"), "");
  EXPECT_EQ(Leads::sphere("Energy wire"), "");
}

class LeadsTest : public test::EngineFixture {
 protected:
  // The webhook variable is cleared so that a value from the surrounding environment cannot make a
  // check possible. Tests that need the webhook set it themselves, after this constructor has run.
  LeadsTest() {
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.unset("DROVI_SENTREL_URL");
    // No provider is ready, so no model can do research.
    test::saveProviders(engine().registry(), test::noProviders());
  }

  // Returns the new row's id, which is the signalID that its lead will carry. The row alone is no
  // lead yet: refreshLeads has to run afterwards to make one.
  std::int64_t addSignal(const std::string& kind, const std::string& name, const std::string& url,
                         const std::string& title, const std::string& body, double fetchedAt) {
    return store().db().insert(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES(?, ?, ?, ?, ?, ?)",
        {kind, name, url, title, body, fetchedAt});
  }
  // The result is stored as given, so a test can pass JSON, plain words or a failure text. The id
  // must be the one later handed to checking(), since that is what ties the action to its lead.
  void addAction(const std::string& id, const std::string& status, const std::string& result) {
    store().db().execute(
        "INSERT INTO action(id, kind, target, status, result, created_at) VALUES(?, 'verify', 'sentrel', ?, ?, 0)",
        {id, status, result});
  }
  // Puts a lead into the waiting state directly, without going through verifyLead. The lead must
  // already exist: an UPDATE that matches no row reports nothing, and the test would then fail
  // only later, at its expectations.
  void checking(std::int64_t signalID, const std::string& actionID) {
    store().db().execute("UPDATE lead SET status = 'checking', action_id = ? WHERE signal_id = ?",
                         {actionID, signalID});
  }
  // Looks through the public listing with every status allowed, so dismissed and settled leads are
  // found too. The limit of 100 is far above what a test here stores. A missing lead is recorded
  // as a failure and a default Lead is returned, so the test carries on instead of stopping.
  Lead leadOf(std::int64_t signalID) {
    for (const Lead& lead : leads(engine().store(), allLeadStatuses(), std::nullopt, 100)) {
      if (lead.signalID == signalID) return lead;
    }
    ADD_FAILURE() << "no lead " << signalID;
    return {};
  }
};

TEST_F(LeadsTest, IdeasAndClaimsAreAddedOnceAndCountedTogether) {
  const std::int64_t idea = addSignal("harvest", "Sentrel", "harvest://a.json#0", "Idea", "", kNow - 100);
  const std::int64_t claimed =
      addSignal("community", "Forum", "https://f/1", "Claim", "It is Allegedly so.", kNow - 86'400);
  // This row is 15 days old and the next comes from an rss source. Neither becomes a lead, while
  // the one-day-old community post above does, its "Allegedly" matching despite the capital
  // letter.
  addSignal("community", "Forum", "https://f/2", "Old claim", "allegedly so", kNow - 15 * 86'400);
  addSignal("rss", "Wire", "https://w/1", "Wire claim", "unverified", kNow - 100);

  // The return value counts newly stored leads: one for the idea and one for the claim. The second
  // idea names an address that no signal has, so it is skipped without an error.
  EXPECT_EQ(refreshLeads(engine().store(), engine().clock(),
                         {{"harvest://a.json#0", "Call them"}, {"harvest://none#0", "x"}}),
            2);
  // Both again, and the claim offered as an idea: nothing new, nothing changed.
  EXPECT_EQ(
      refreshLeads(engine().store(), engine().clock(), {{"harvest://a.json#0", "Other hint"}, {"https://f/1", "hint"}}),
      0);
  // The first hint is kept although the second refresh offered another, and the claim keeps its
  // origin and empty hint although its address was offered as an idea.
  EXPECT_EQ(leadOf(idea).check, "Call them");
  EXPECT_EQ(leadOf(claimed).origin, Lead::Origin::claim);
  EXPECT_EQ(leadOf(claimed).check, "");
  EXPECT_EQ(openLeadCount(engine().store()), 1);
}

TEST_F(LeadsTest, TheListingPutsIdeasFirstEachNewestFirst) {
  const std::int64_t oldIdea = addSignal("harvest", "Sentrel: Energy and commodities", "harvest://1", "Old idea",
                                         "Flows fall. Source: https://e.example/1", kNow - 300);
  const std::int64_t newIdea = addSignal("harvest", "Sentrel", "harvest://2", "New idea", "No url", kNow - 100);
  const std::int64_t oldClaim = addSignal("community", "Forum", "https://f/1", "Old claim", "a rumour", kNow - 50);
  const std::int64_t newClaim = addSignal("community", "Forum", "https://f/2", "New claim", "a rumor", kNow - 10);
  // Only ideas are passed in; the two claims are found among the stored signals by the same call.
  // An empty hint is accepted and still makes the signal an idea.
  refreshLeads(engine().store(), engine().clock(), {{"harvest://1", "hint"}, {"harvest://2", ""}});

  const auto ids = [](const std::vector<Lead>& list) {
    std::vector<std::int64_t> out;
    for (const Lead& lead : list) out.push_back(lead.signalID);
    return out;
  };
  const std::vector<Lead> all = leads(engine().store(), {Lead::Status::open}, std::nullopt, 10);
  // Both claims were fetched after both ideas, so ordering by time alone would put them first.
  // Origin is compared before time, and time only orders leads within one origin.
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{newIdea, oldIdea, newClaim, oldClaim}));
  EXPECT_EQ(ids(leads(engine().store(), {Lead::Status::open}, Lead::Origin::claim, 10)),
            (std::vector<std::int64_t>{newClaim, oldClaim}));
  // The limit applies after sorting, so with three places it is the oldest claim that drops out.
  EXPECT_EQ(ids(leads(engine().store(), {Lead::Status::open}, std::nullopt, 3)),
            (std::vector<std::int64_t>{newIdea, oldIdea, newClaim}));
  // An empty set of statuses matches nothing; it does not mean "any status".
  EXPECT_TRUE(leads(engine().store(), {}, std::nullopt, 10).empty());
  EXPECT_TRUE(leads(engine().store(), {Lead::Status::checking, Lead::Status::dismissed}, std::nullopt, 10).empty());

  const Lead& first = all[1];
  EXPECT_EQ(first.title, "Old idea");
  EXPECT_EQ(first.url, "https://e.example/1");
  EXPECT_EQ(first.summary(), "Flows fall.");
  EXPECT_EQ(first.sphere, "energy");
  EXPECT_EQ(first.check, "hint");
  EXPECT_EQ(first.foundAt, kNow - 300);
  EXPECT_EQ(all[0].url, std::nullopt);
  EXPECT_EQ(all[0].sphere, "");

  // The note has three cases: a text replaces it, std::nullopt leaves the stored one alone, and an
  // empty string clears it. Reopening the lead without a note therefore keeps "Not worth it" until
  // the last call empties it.
  setLead(engine().store(), engine().clock(), oldIdea, Lead::Status::dismissed, "Not worth it");
  EXPECT_EQ(leadOf(oldIdea).status, Lead::Status::dismissed);
  EXPECT_EQ(leadOf(oldIdea).note, "Not worth it");
  setLead(engine().store(), engine().clock(), oldIdea, Lead::Status::open, std::nullopt);
  EXPECT_EQ(leadOf(oldIdea).note, "Not worth it");
  setLead(engine().store(), engine().clock(), oldIdea, Lead::Status::open, "");
  EXPECT_EQ(leadOf(oldIdea).note, "");
}

TEST_F(LeadsTest, FinishedChecksAreSettled) {
  struct Case {
    std::string actionStatus;
    std::string result;
    Lead::Status status;
    std::string note;
  };
  // 314 characters, longer than the 200 that are kept: the note holds the 14 of "Webhook down: "
  // and 186 of the letters, after its own fixed opening.
  const std::string longFailure = "Webhook down: " + std::string(300, 'e');
  // The verdict is read from "verdict", or from "status" where that is absent. The note is the
  // summary, or else the first usable evidence: the number 3 is passed over, the object's summary
  // is taken, and "later" is not reached. A summary that is present but empty leaves the note
  // empty despite the evidence. A failed action opens the lead again, so that it can be checked
  // once more.
  const std::vector<Case> cases = {
      {"done", R"({"verdict":"Supported, by two wires","summary":"Both agree."})", Lead::Status::supported,
       "Both agree."},
      {"done", R"({"verdict":"not supported","evidence":[3,{"summary":"Ministry denies"},"later"]})",
       Lead::Status::unclear, "Ministry denies"},
      {"done", R"({"status":"confirmed","summary":"","evidence":["x"]})", Lead::Status::supported, ""},
      {"done", R"({"verdict":"refuted","evidence":["Port open on camera"]})", Lead::Status::disputed,
       "Port open on camera"},
      {"done", R"({"verdict":"undisputed"})", Lead::Status::unclear, ""},
      {"done", "plain words, not JSON", Lead::Status::unclear, ""},
      {"error", longFailure, Lead::Status::open, "The check failed: " + longFailure.substr(0, 200)},
  };
  std::vector<std::int64_t> ids;
  // The order matters: the signal must exist before refreshLeads can make its lead, and the lead
  // must exist before checking() can link it to the action. The index keeps addresses and action
  // ids distinct.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string url = "harvest://case#" + std::to_string(i);
    ids.push_back(addSignal("harvest", "Sentrel", url, "Case", "", kNow));
    refreshLeads(engine().store(), engine().clock(), {{url, ""}});
    addAction("drv-case" + std::to_string(i), cases[i].actionStatus, cases[i].result);
    checking(ids.back(), "drv-case" + std::to_string(i));
  }
  // This action has not finished, so its lead must be left out of the settled count and stay in
  // checking.
  const std::int64_t pending = addSignal("harvest", "Sentrel", "harvest://pending", "Pending", "", kNow);
  refreshLeads(engine().store(), engine().clock(), {{"harvest://pending", ""}});
  addAction("drv-pending", "pending", "");
  checking(pending, "drv-pending");

  EXPECT_EQ(settleLeads(engine().store(), engine().clock()), static_cast<std::int64_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Lead lead = leadOf(ids[i]);
    EXPECT_EQ(lead.status, cases[i].status) << cases[i].result;
    EXPECT_EQ(lead.note, cases[i].note) << cases[i].result;
  }
  EXPECT_EQ(leadOf(pending).status, Lead::Status::checking);
  // Settled leads are not read again.
  EXPECT_EQ(settleLeads(engine().store(), engine().clock()), 0);
}

TEST_F(LeadsTest, VerifyingSendsTheClaimAndSettlesACheckThatFinishedAtOnce) {
  env_.set("DROVI_SENTREL_URL", "https://fleet.example/hook");
  // The body is made longer than a claim may be, with the address at its very end, to show that
  // shortening the claim does not lose the url.
  const std::int64_t id = addSignal("harvest", "Sentrel", "harvest://v", "Port closed",
                                    std::string(2'000, 'p') + " Source: https://wire.example/p", kNow);
  refreshLeads(engine().store(), engine().clock(), {{"harvest://v", "Ask the port"}});
  const Lead lead = leadOf(id);

  // Keeps copies of what dispatch received, because its reference parameters are not to be relied
  // on after the call returns.
  struct Sent {
    ActionKind kind;
    std::string target;
    JSONValue fields;
  };
  std::vector<Sent> sent;
  Commissioning commissioning = agentCommissioning();
  commissioning.dispatch = [&](Engine& engine, ActionKind kind, const std::string& target,
                               const JSONValue::Object& fields, std::optional<std::int64_t> questionID) -> std::string {
    EXPECT_FALSE(questionID);
    sent.push_back({kind, target, JSONValue(fields)});
    // The action is stored as already done before its id is returned, so the answer exists before
    // verifyLead has had a chance to link the lead to it.
    engine.store().db().execute(
        "INSERT INTO action(id, kind, target, status, result, created_at) VALUES('drv-000000000001', 'verify', ?, "
        "'done', ?, 0)",
        {target, std::string(R"({"verdict":"confirmed","summary":"Seen on camera."})")});
    return "drv-000000000001";
  };
  EXPECT_EQ(verifyLead(engine(), lead, commissioning), "drv-000000000001");
  // An assertion rather than an expectation, since the lines below index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, ActionKind::Verify);
  EXPECT_EQ(sent[0].target, "sentrel");
  const std::string claim = sent[0].fields["claim"].stringValue().value_or("");
  // The claim is title, full stop and summary, cut to 1'500 characters: 13 for "Port closed. " and
  // 1'487 of the body's letters.
  EXPECT_EQ(claim.size(), 1'500u);
  EXPECT_TRUE(claim.starts_with("Port closed. ppp"));
  EXPECT_EQ(sent[0].fields["url"].stringValue(), "https://wire.example/p");
  EXPECT_EQ(sent[0].fields["lead"].intValue(), id);

  // The lead has to be read again, as the earlier one is a copy from before the check. The test
  // never calls settleLeads itself, yet the verdict and note are in place.
  const Lead settled = leadOf(id);
  EXPECT_EQ(settled.status, Lead::Status::supported);
  EXPECT_EQ(settled.actionID, "drv-000000000001");
  EXPECT_EQ(settled.note, "Seen on camera.");
}

TEST_F(LeadsTest, VerifyingFailsClearlyAndLeavesTheLead) {
  const std::int64_t id = addSignal("harvest", "Sentrel", "harvest://v", "Short", "Text", kNow);
  refreshLeads(engine().store(), engine().clock(), {{"harvest://v", ""}});
  const Lead lead = leadOf(id);
  bool dispatched = false;
  Commissioning commissioning = agentCommissioning();
  // This fake stores no action row. It also pins what is sent for a lead without an address: "url"
  // is present as an empty string.
  commissioning.dispatch = [&](Engine&, ActionKind, const std::string&, const JSONValue::Object& fields,
                               std::optional<std::int64_t>) -> std::string {
    dispatched = true;
    EXPECT_EQ(JSONValue(fields)["claim"].stringValue(), "Short. Text");
    EXPECT_EQ(JSONValue(fields)["url"].stringValue(), "");
    return "drv-x";
  };

  // With neither webhook nor research model, the error must come before dispatch is called, which
  // the flag below confirms. Comparing the whole lead shows that no field was changed.
  const std::optional<LLMError> error = llmErrorOf([&] { verifyLead(engine(), lead, commissioning); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_STREQ(error->what(),
               "No one is available to check it. Set up Sentrel's webhook or connect a model with search.");
  EXPECT_FALSE(dispatched);
  EXPECT_EQ(leadOf(id), lead);

  // With the fleet set up, the standard dispatch's failure to reach it passes through (nothing
  // listens on the loopback's discard port).
  env_.set("DROVI_SENTREL_URL", "http://127.0.0.1:9/hook");
  // The address now makes a check possible, so the failure comes from sending. Only the start of
  // the message is compared, using rfind at position 0 as a prefix test, because the rest can
  // differ between systems.
  try {
    verifyLead(engine(), lead, agentCommissioning());
    ADD_FAILURE() << "the standard dispatch sent a check";
  } catch (const std::exception& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("Network error talking to 127.0.0.1", 0), 0u) << failure.what();
  }
  // A failed send must not leave the lead in checking, where it would wait for an action that does
  // not exist. The same lead can then be sent again, as the next call does.
  EXPECT_EQ(leadOf(id), lead);
  EXPECT_EQ(verifyLead(engine(), lead, commissioning), "drv-x");
  EXPECT_TRUE(dispatched);
  // No action row answered it yet: the lead waits as checking.
  EXPECT_EQ(leadOf(id).status, Lead::Status::checking);
}

}  // namespace
}  // namespace drovi
