// The detail documents of one event and of one question.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

constexpr std::int64_t kReports = 6;
constexpr std::size_t kReportCharacters = 1600;
constexpr std::string_view kSourceMark = " Source: http";
// The mark is 13 characters long and its last four are "http", so skipping only 9 leaves the link
// whole. A change to the mark's text needs a change here.
constexpr std::size_t kMarkHead = 9;  // " Source: " before the link
// Also limits who appears: a member whose newest forecast lies behind 300 newer ones of other
// sources is not listed.
constexpr std::int64_t kForecastsRead = 300;
constexpr std::size_t kReasonCharacters = 600;
constexpr std::size_t kCriteriaCharacters = 700;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One report filed under an event: its text without the trailing source mark, and the link
// to read it (its own address when that is a web address, else the one after the mark).
JSONValue reportObject(const Signal& signal) {
  std::optional<std::string> link;
  if (signal.url.starts_with("http")) link = signal.url;
  std::string_view text = signal.body;
  // The search runs from the end, so an earlier " Source: http" within the report stays part of
  // its text.
  if (const std::size_t mark = text.rfind(kSourceMark); mark != std::string_view::npos) {
    std::string_view rest = text.substr(mark + kMarkHead);
    std::size_t begin = 0;
    while (begin < rest.size() && isBlank(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    const std::string_view piece = rest.substr(begin, end - begin);
    // Copied into a string of its own, and only when the signal has no web address itself. The
    // link ends at the first blank, so words after it do not get in.
    if (!link && piece.starts_with("http")) link = std::string(piece);
    // Drops everything from the mark on, including words after the link, and does so whichever
    // link was chosen. It comes before the text is cut to length, so the mark takes up none of the
    // 1600 characters.
    text = text.substr(0, mark);
  }
  JSONValue report = JSONValue::object({
      {"outlet", signal.sourceName},
      {"text", viewer::cut(text, kReportCharacters)},
      {"title", signal.title},
  });
  // The time and the link are left out when unknown, not sent as null, so a reader of the document
  // has to test for the key.
  if (signal.publishedAt) report.set("at", viewer::wholeSeconds(*signal.publishedAt));
  if (link) report.set("url", *link);
  return report;
}

// The `seat` text of a member's detail, when the detail is a JSON object that has one.
std::optional<std::string> seatOf(const std::string& detail) {
  // A detail that is not JSON counts as one without a seat, so one odd row cannot stop the
  // question's document.
  try {
    return JSONValue::parse(detail)["seat"].stringValue();
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

}  // namespace

JSONValue viewerEvent(Store& store, const Clock& clock, std::int64_t id) {
  const std::optional<Node> node = GraphStore(store.db()).node(id);
  // An id that belongs to a node of another kind gets the same answer as an id that names nothing.
  if (!node || node->kind != NodeKind::Event) return JSONValue::object({{"error", "no such event"}});

  JSONValue::Array places;
  for (std::string& place : DashboardStore(store.db()).eventPlaceNames(id)) places.emplace_back(std::move(place));
  JSONValue::Array reports;
  for (const Signal& signal : SignalStore(store.db(), clock).signalsForNode(id, kReports)) {
    reports.push_back(reportObject(signal));
  }

  return JSONValue::object({
      {"c", viewer::wholeSeconds(node->createdAt)},
      {"d", node->domain},
      {"id", id},
      {"p", std::move(places)},
      {"reports", std::move(reports)},
      {"s", node->summary},
      {"t", node->title},
      {"w", viewer::rounded(node->salience, 2)},
  });
}

JSONValue viewerQuestion(Engine& engine, std::int64_t id) {
  Store& store = engine.store();
  // Not const, because the note and the text are moved out of it further down.
  std::optional<QuestionStore::QuestionView> row = QuestionStore(store.db(), engine.clock()).questionView(id);
  if (!row) return JSONValue::object({{"error", "no such question"}});

  // Member names by provider id, the first provider of an id winning; the fleet's relay
  // seat under its own name unless a provider has its id.
  std::map<std::string, std::string> names;
  for (const ProviderConfig& provider : engine.registry().providers()) names.emplace(provider.id, provider.name);
  // emplace leaves an existing key alone, so this line has to follow the loop for a provider's own
  // name to win.
  names.emplace("sentrel", "Sentrel (relay)");

  JSONValue::Array members;
  std::set<std::string> listed;
  for (const Forecast& forecast : ForecastStore(store.db(), engine.clock()).forecasts(id, kForecastsRead)) {
    const auto name = names.find(forecast.source);
    // Rows come newest first, so a source's first row is its newest and the failed insert skips
    // the rest: sources a, b, a give the members a and b. Sources without a known name are skipped
    // too.
    if (name == names.end() || !listed.insert(forecast.source).second) continue;
    JSONValue member = JSONValue::object({
        {"c", viewer::wholeSeconds(forecast.createdAt)},
        {"name", name->second},
        {"p", viewer::finite(forecast.probability)},
        {"why", viewer::cut(forecast.rationale, kReasonCharacters)},
    });
    if (const std::optional<std::string> seat = seatOf(forecast.detail)) member.set("seat", *seat);
    members.push_back(std::move(member));
  }

  // The note and the text are moved out of the row here; the loop below reads only its number
  // fields, which stay intact.
  JSONValue document = JSONValue::object({
      {"attention", viewer::finite(row->attention)},
      {"criteria", viewer::cut(row->criteria, kCriteriaCharacters)},
      {"id", id},
      {"members", std::move(members)},
      {"note", std::move(row->fastNote)},
      {"t", std::move(row->text)},
  });
  // The test asks whether a value is present, not whether it is nonzero, so a stored probability
  // of 0 is sent while an unset one leaves its key out.
  for (const auto& [key, value] :
       {std::pair{"deadline", row->deadline}, std::pair{"fast", row->fastProb}, std::pair{"market", row->marketProb},
        std::pair{"p", row->prob}, std::pair{"sim", row->simProb}}) {
    if (value) document.set(key, viewer::finite(*value));
  }
  return document;
}

}  // namespace drovi
