// Leads: ideas and claims to check, their checks and verdicts.
#include "drovi/findings/leads.h"

#include <array>

#include "drovi/database/database_errors.h"
#include "drovi/database/findings_store.h"
#include "drovi/database/schema.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

// The leading space is part of the marker. Lead::summary and Leads::url both look for its last
// occurrence, so they split a body at the same place.
constexpr std::string_view kLeadSourceMarker = " Source: ";

FindingsStore findingsStore(Store& store) { return FindingsStore(store.db()); }

// These texts are what the store keeps and filters by, and the order of the rows is the order of
// allLeadStatuses.
constexpr std::array<std::pair<Lead::Status, std::string_view>, 6> kStatusTexts = {{
    {Lead::Status::open, "open"},
    {Lead::Status::checking, "checking"},
    {Lead::Status::supported, "supported"},
    {Lead::Status::disputed, "disputed"},
    {Lead::Status::unclear, "unclear"},
    {Lead::Status::dismissed, "dismissed"},
}};

// The piece must not be empty, or the loop would never end. The search goes on from the cut, so
// text joined by a removal is not searched from before it: taking "ab" out of "aabb" leaves "ab".
void removeAll(std::string& s, std::string_view piece) {
  for (auto at = s.find(piece); at != std::string::npos; at = s.find(piece, at)) s.erase(at, piece.size());
}

// Letters, digits and every byte of a multi-byte UTF-8 sequence belong to words.
bool inWord(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would fail the last comparison
  // without this cast.
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

// The words are views into `text`, which must outlive them. "not-supported!" gives "not" and
// "supported".
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !inWord(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && inWord(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// A word of `words` begins with one of the stems and does not follow "not" or "no".
bool saysStem(const std::vector<std::string_view>& words, std::initializer_list<std::string_view> stems) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Only the word directly before counts as a negation, and it skips just this one word; a later
    // match still decides. The comparison is case-sensitive, so the words must already be
    // lower-cased.
    if (i > 0 && (words[i - 1] == "not" || words[i - 1] == "no")) continue;
    for (std::string_view stem : stems) {
      if (words[i].starts_with(stem)) return true;
    }
  }
  return false;
}

// The answer's first evidence entry: a string, or an object's string "summary".
std::optional<std::string> firstEvidence(const JSONValue& answer) {
  // Entries of another shape are passed over, so the result is the first usable entry, which may
  // be an empty string.
  for (const JSONValue& entry : answer["evidence"].arrayValue()) {
    if (auto text = entry.stringValue()) return text;
    if (entry.objectValue()) {
      if (auto summary = entry["summary"].stringValue()) return summary;
    }
  }
  return std::nullopt;
}

Lead leadFromStored(FindingsStore::StoredLead&& stored) {
  Lead lead;
  lead.signalID = stored.signalID;
  // Any stored origin but "idea" becomes a claim, and an unknown status becomes open, so an
  // unexpected row still gives a lead.
  lead.origin = stored.origin == "idea" ? Lead::Origin::idea : Lead::Origin::claim;
  lead.status = leadStatusFromText(stored.status).value_or(Lead::Status::open);
  lead.check = std::move(stored.checkHint);
  lead.actionID = std::move(stored.actionID);
  lead.note = std::move(stored.note);
  lead.title = std::move(stored.title);
  lead.body = std::move(stored.body);
  lead.sourceName = std::move(stored.sourceName);
  // The body has been moved out of `stored` by now, so the link has to be read from the lead.
  lead.url = Leads::url(lead.body);
  lead.sphere = Leads::sphere(lead.sourceName);
  lead.foundAt = stored.fetchedAt;
  return lead;
}

}  // namespace

std::string Lead::summary() const {
  // The cut is made even when what follows the marker is no link, in which case the lead has no
  // url.
  const auto at = body.rfind(kLeadSourceMarker);
  return at == std::string::npos ? body : body.substr(0, at);
}

std::string_view toText(Lead::Origin origin) { return origin == Lead::Origin::idea ? "idea" : "claim"; }

std::string_view toText(Lead::Status status) {
  for (const auto& [s, text] : kStatusTexts) {
    if (s == status) return text;
  }
  return "open";
}

std::optional<Lead::Status> leadStatusFromText(std::string_view text) {
  for (const auto& [s, t] : kStatusTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

// Built once from the table above, so a status added there appears here too.
const std::vector<Lead::Status>& allLeadStatuses() {
  static const std::vector<Lead::Status> all = [] {
    std::vector<Lead::Status> list;
    list.reserve(kStatusTexts.size());
    for (const auto& entry : kStatusTexts) list.push_back(entry.first);
    return list;
  }();
  return all;
}

namespace Leads {

std::optional<std::string> url(std::string_view body) {
  const auto at = body.rfind(kLeadSourceMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::trimmedSpacesAndTabs(body.substr(at + kLeadSourceMarker.size()));
  // The link ends at the first space or tab, so words after it are dropped; without one the whole
  // rest is taken.
  rest = rest.substr(0, rest.find_first_of(" \t"));
  if (!rest.starts_with("http")) return std::nullopt;
  return std::string(rest);
}

std::string sphere(std::string_view sourceName) {
  // "Sentrel: X (community)" becomes "X", which must equal a sphere's title exactly; otherwise the
  // id is empty.
  std::string name(sourceName);
  removeAll(name, "Sentrel: ");
  removeAll(name, " (community)");
  for (const Sphere& s : Spheres::all()) {
    if (s.title == name) return s.id;
  }
  return {};
}

// Expects lower-cased text. "supported by two reports" is supported, but "not supported" and
// "unsupported" are unclear, not disputed. "true", "confirmed" and "false" count only as the whole
// text, so "partly true" is unclear. Support is tested first and wins when both stems occur.
Lead::Status verdict(std::string_view word) {
  const std::vector<std::string_view> words = wordsOf(word);
  if (saysStem(words, {"support"}) || word == "true" || word == "confirmed") return Lead::Status::supported;
  if (saysStem(words, {"disput", "refut"}) || word == "false") return Lead::Status::disputed;
  return Lead::Status::unclear;
}

}  // namespace Leads

std::int64_t refreshLeads(Store& store, const Clock& clock, const std::map<std::string, std::string>& ideas) {
  const TimePoint now = clock.now();
  FindingsStore findings = findingsStore(store);
  // The result is the growth of the table between two counts, so it covers ideas and claims
  // together.
  const std::int64_t before = findings.leadCount();
  // A failure throws (the ideas are written all together or not at all).
  findings.addIdeas(ideas, now);
  findings.addClaims(Leads::kClaimMarkers, now, now - Leads::kClaimWindow);
  return findings.leadCount() - before;
}

std::int64_t settleLeads(Store& store, const Clock& clock) {
  const std::vector<FindingsStore::FinishedCheck> checks = findingsStore(store).finishedChecks();
  for (const FindingsStore::FinishedCheck& check : checks) {
    const std::string& result = check.result;
    // A result that is not JSON leaves this at its default, which has no verdict and no summary;
    // unless the check failed, the lead is then settled as unclear with an empty note.
    JSONValue answer;
    try {
      answer = JSONValue::parse(result);
    } catch (const JSONParseError&) {
    }
    Lead::Status status = Lead::Status::open;
    std::string note;
    // A failed check puts the lead back to open, the value set above, so that it can be checked
    // again; the note keeps the start of the error.
    if (check.status == "error") {
      note = "The check failed: " + text::prefixCharacters(result, Leads::kFailureCharacters);
    } else {
      // "verdict" goes before "status", and the text is lower-cased because Leads::verdict
      // compares case-sensitively.
      const std::string word =
          text::lowercased(answer["verdict"].stringValue().value_or(answer["status"].stringValue().value_or("")));
      status = Leads::verdict(word);
      // A summary that is present but empty still wins over the evidence.
      if (auto summary = answer["summary"].stringValue()) {
        note = *summary;
      } else {
        note = firstEvidence(answer).value_or("");
      }
    }
    setLead(store, clock, check.signalID, status, note);
  }
  return static_cast<std::int64_t>(checks.size());
}

std::vector<Lead> leads(Store& store, const std::vector<Lead::Status>& statuses, std::optional<Lead::Origin> origin,
                        std::int64_t limit) {
  // With no status asked for there is nothing to find, so the store is not queried.
  if (statuses.empty()) return {};
  std::vector<std::string_view> statusTexts;
  statusTexts.reserve(statuses.size());
  for (Lead::Status status : statuses) statusTexts.push_back(toText(status));
  const std::optional<std::string_view> originText =
      origin ? std::optional<std::string_view>(toText(*origin)) : std::nullopt;
  std::vector<Lead> found;
  for (FindingsStore::StoredLead& stored : findingsStore(store).leads(statusTexts, originText, limit)) {
    found.push_back(leadFromStored(std::move(stored)));
  }
  return found;
}

std::int64_t openLeadCount(Store& store) { return findingsStore(store).openIdeaCount(); }

void setLead(Store& store, const Clock& clock, std::int64_t signalID, Lead::Status status,
             const std::optional<std::string>& note) {
  findingsStore(store).setLead(signalID, toText(status), note, clock.now());
}

std::string verifyLead(Engine& engine, const Lead& lead, const Commissioning& commissioning) {
  const std::optional<std::string> target =
      modelTarget(engine.registry(), ModelTask::research, [] { return SentrelLink::url(); });
  // Thrown before anything is sent or written, so the lead keeps its status.
  if (!target) {
    throw LLMError::notConfigured(
        "No one is available to check it. Set up Sentrel's webhook or connect a model with search.");
  }
  // The summary leaves out the source link, which travels in its own field below.
  std::string claim = lead.title + ". " + lead.summary();
  if (!lead.check.empty()) claim += " Suggested check: " + lead.check;
  // The cut comes after the hint is appended, so an overlong claim loses the end of its hint
  // first.
  claim = text::prefixCharacters(claim, Leads::kClaimCharacters);
  const JSONValue::Object fields = {
      {"claim", JSONValue(claim)},
      {"url", JSONValue(lead.url.value_or(""))},
      {"lead", JSONValue(lead.signalID)},
  };
  std::string id = commissioning.dispatch(engine, ActionKind::Verify, *target, fields, std::nullopt);
  // The action's id exists only after the dispatch, and a dispatch that throws leaves the lead as
  // it was.
  findingsStore(engine.store()).setLeadChecking(lead.signalID, id, engine.clock().now());
  // Runs after the id is linked to the lead, so a check already finished by then can be settled
  // within this call. It settles other finished checks as well.
  settleLeads(engine.store(), engine.clock());
  return id;
}

}  // namespace drovi
