// Leads: ideas and claims to check, their checks and verdicts.
#include "drovi/findings/leads.h"

#include <array>

#include "drovi/database/database_errors.h"
#include "drovi/database/schema.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/engine_hooks.h"
#include "drovi/engine/model_tasks.h"
#include "drovi/engine/provider_registry.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/text.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

constexpr std::string_view kLeadSourceMarker = " Source: ";

SQLiteDB& db(Engine& engine) { return engine.store().db(); }

void createTable(Engine& engine) {
  static_cast<void>(engine);  // the lead table is made by the schema's migrations
}

std::int64_t leadCount(Engine& engine) {
  std::int64_t n = 0;
  orEmpty([&] { n = db(engine).scalarInt("SELECT count(*) AS n FROM lead"); });
  return n;
}

constexpr std::array<std::pair<Lead::Status, std::string_view>, 6> kStatusTexts = {{
    {Lead::Status::open, "open"},
    {Lead::Status::checking, "checking"},
    {Lead::Status::supported, "supported"},
    {Lead::Status::disputed, "disputed"},
    {Lead::Status::unclear, "unclear"},
    {Lead::Status::dismissed, "dismissed"},
}};

std::string_view trimLeadBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

void removeAll(std::string& s, std::string_view piece) {
  for (auto at = s.find(piece); at != std::string::npos; at = s.find(piece, at)) s.erase(at, piece.size());
}

// Letters, digits and every byte of a multi-byte UTF-8 sequence belong to words.
bool inWord(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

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
    if (i > 0 && (words[i - 1] == "not" || words[i - 1] == "no")) continue;
    for (std::string_view stem : stems) {
      if (words[i].starts_with(stem)) return true;
    }
  }
  return false;
}

// The answer's first evidence entry: a string, or an object's string "summary".
std::optional<std::string> firstEvidence(const JSONValue& answer) {
  for (const JSONValue& entry : answer["evidence"].arrayValue()) {
    if (auto text = entry.stringValue()) return text;
    if (entry.objectValue()) {
      if (auto summary = entry["summary"].stringValue()) return summary;
    }
  }
  return std::nullopt;
}

Lead leadFromRow(const Row& row) {
  Lead lead;
  lead.signalID = row.int64("signal_id");
  lead.origin = row.textView("origin") == "idea" ? Lead::Origin::idea : Lead::Origin::claim;
  lead.status = leadStatusFromText(row.textView("status")).value_or(Lead::Status::open);
  lead.check = row.text("check_hint");
  lead.actionID = row.text("action_id");
  lead.note = row.text("note");
  lead.title = row.text("title");
  lead.body = row.text("body");
  lead.sourceName = row.text("source_name");
  lead.url = Leads::url(lead.body);
  lead.sphere = Leads::sphere(lead.sourceName);
  lead.foundAt = row.real("fetched_at");
  return lead;
}

}  // namespace

std::string Lead::summary() const {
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

const std::vector<Lead::Status>& allLeadStatuses() {
  static const std::vector<Lead::Status> all = [] {
    std::vector<Lead::Status> list;
    for (const auto& entry : kStatusTexts) list.push_back(entry.first);
    return list;
  }();
  return all;
}

namespace Leads {

std::optional<std::string> url(std::string_view body) {
  const auto at = body.rfind(kLeadSourceMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trimLeadBlanks(body.substr(at + kLeadSourceMarker.size()));
  rest = rest.substr(0, rest.find_first_of(" \t"));
  if (!rest.starts_with("http")) return std::nullopt;
  return std::string(rest);
}

std::string sphere(std::string_view sourceName) {
  std::string name(sourceName);
  removeAll(name, "Sentrel: ");
  removeAll(name, " (community)");
  for (const Sphere& s : Spheres::all()) {
    if (s.title == name) return s.id;
  }
  return {};
}

Lead::Status verdict(std::string_view word) {
  const std::vector<std::string_view> words = wordsOf(word);
  if (saysStem(words, {"support"}) || word == "true" || word == "confirmed") return Lead::Status::supported;
  if (saysStem(words, {"disput", "refut"}) || word == "false") return Lead::Status::disputed;
  return Lead::Status::unclear;
}

}  // namespace Leads

std::int64_t refreshLeads(Engine& engine, const std::map<std::string, std::string>& ideas) {
  createTable(engine);
  const TimePoint now = engine.clock().now();
  const std::int64_t before = leadCount(engine);
  // One transaction for all of them: a statement a lead instead would commit (and lock the
  // file) thousands of times in a large harvest pass. A failed statement is still passed over
  // alone; an error that ends the transaction leaves the rest for the next pass.
  orEmpty([&] {
    db(engine).transaction([&] {
      for (const auto& idea : ideas) {
        orEmpty([&] {
          const auto& [url, check] = idea;
          db(engine).execute(
              "INSERT OR IGNORE INTO lead(signal_id, origin, check_hint, created_at, updated_at)\n"
              "SELECT id, 'idea', ?, ?, ? FROM signal WHERE url = ?",
              {check, now, now, url});
        });
      }
    });
  });
  std::string sql =
      "INSERT OR IGNORE INTO lead(signal_id, origin, created_at, updated_at)\n"
      "SELECT id, 'claim', ?, ? FROM signal\n"
      "WHERE source_kind = 'community' AND fetched_at > ? AND (";
  std::vector<SQLParam> args = {now, now, now - Leads::kClaimWindow};
  bool first = true;
  for (std::string_view marker : Leads::kClaimMarkers) {
    sql += first ? "lower(body) LIKE ?" : " OR lower(body) LIKE ?";
    first = false;
    args.emplace_back("%" + std::string(marker) + "%");
  }
  sql += ")";
  orEmpty([&] { db(engine).execute(sql, args); });
  return leadCount(engine) - before;
}

std::int64_t settleLeads(Engine& engine) {
  createTable(engine);
  Rows rows;
  orEmpty([&] {
    rows = db(engine).query(
        "SELECT l.signal_id, a.status, a.result FROM lead l JOIN action a ON a.id = l.action_id\n"
        "WHERE l.status = 'checking' AND a.status != 'pending'");
  });
  for (const Row& row : rows) {
    const std::string result = row.text("result");
    JSONValue answer;
    try {
      answer = JSONValue::parse(result);
    } catch (const JSONParseError&) {
    }
    Lead::Status status = Lead::Status::open;
    std::string note;
    if (row.textView("status") == "error") {
      note = "The check failed: " + text::prefixCharacters(result, Leads::kFailureCharacters);
    } else {
      const std::string word =
          text::lowercased(answer["verdict"].stringValue().value_or(answer["status"].stringValue().value_or("")));
      status = Leads::verdict(word);
      if (auto summary = answer["summary"].stringValue()) {
        note = *summary;
      } else {
        note = firstEvidence(answer).value_or("");
      }
    }
    setLead(engine, row.int64("signal_id"), status, note);
  }
  return static_cast<std::int64_t>(rows.size());
}

std::vector<Lead> leads(Engine& engine, const std::vector<Lead::Status>& statuses, std::optional<Lead::Origin> origin,
                        std::int64_t limit) {
  createTable(engine);
  if (statuses.empty()) return {};
  std::string condition = "l.status IN (";
  std::vector<SQLParam> args;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    condition += i == 0 ? "?" : ",?";
    args.emplace_back(toText(statuses[i]));
  }
  condition += ")";
  if (origin) {
    condition += " AND l.origin = ?";
    args.emplace_back(toText(*origin));
  }
  args.emplace_back(limit);
  std::vector<Lead> found;
  orEmpty([&] {
    const Rows rows = db(engine).query(
        "SELECT l.*, s.title, s.body, s.source_name, s.fetched_at FROM lead l JOIN signal s ON s.id = l.signal_id\n"
        "WHERE " +
            condition + " ORDER BY (l.origin = 'idea') DESC, s.fetched_at DESC LIMIT ?",
        args);
    for (const Row& row : rows) found.push_back(leadFromRow(row));
  });
  return found;
}

std::int64_t openLeadCount(Engine& engine) {
  createTable(engine);
  std::int64_t n = 0;
  orEmpty([&] { n = db(engine).scalarInt("SELECT count(*) AS n FROM lead WHERE status = 'open' AND origin = 'idea'"); });
  return n;
}

void setLead(Engine& engine, std::int64_t signalID, Lead::Status status, const std::optional<std::string>& note) {
  orEmpty([&] {
    db(engine).execute("UPDATE lead SET status = ?, note = coalesce(?, note), updated_at = ? WHERE signal_id = ?",
                       {toText(status), note ? SQLParam(*note) : SQLParam(nullptr), engine.clock().now(), signalID});
  });
}

std::string verifyLead(Engine& engine, const Lead& lead, const ActionHooks& hooks) {
  const std::optional<std::string> target =
      modelTarget(engine.registry(), ModelTask::research, [] { return hooks::sentrelURL(); });
  if (!target) {
    throw LLMError::notConfigured(
        "No one is available to check it. Set up Sentrel's webhook or connect a model with search.");
  }
  std::string claim = lead.title + ". " + lead.summary();
  if (!lead.check.empty()) claim += " Suggested check: " + lead.check;
  claim = text::prefixCharacters(claim, Leads::kClaimCharacters);
  const JSONValue::Object fields = {
      {"claim", JSONValue(claim)},
      {"url", JSONValue(lead.url.value_or(""))},
      {"lead", JSONValue(lead.signalID)},
  };
  const std::string id = hooks.dispatch(engine, ActionKind::Verify, *target, fields, std::nullopt);
  orEmpty([&] {
    db(engine).execute("UPDATE lead SET status = 'checking', action_id = ?, updated_at = ? WHERE signal_id = ?",
                       {id, engine.clock().now(), lead.signalID});
  });
  settleLeads(engine);
  return id;
}

}  // namespace drovi
