#include "drovi/markets/fund_filings.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "drovi/net/service_address.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi::FundFilings {

namespace {

constexpr double kDocumentTimeout = 30;
constexpr double kTableTimeout = 90;
constexpr double kPause = 0.3;
constexpr int kFilingsRead = 2;

bool asciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The key of an issuer's name: trimmed of white space and line breaks, in capitals. ASCII
// names quickly, others through the Unicode rules.
void keyOf(std::string_view name, std::string& key) {
  name = text::trimmedOf(name, text::kASCIIWhiteSpace);
  if (!ascii(name)) {
    key = text::uppercased(text::trimmed(name));
    return;
  }
  key.assign(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// The texts of an array, each in its place: an element that is not text is empty text, so
// that position i of the three arrays keeps describing one filing.
std::vector<std::string> textsOf(const JSONValue& array) {
  std::vector<std::string> texts;
  for (const JSONValue& element : array.arrayValue()) texts.push_back(element.stringValue().value_or(""));
  return texts;
}

// The filer number read as an integer and written back without leading zeros; "0" when it
// does not read.
std::string folderNumber(const std::string& cik) {
  const std::optional<std::uint64_t> number = parseNumber<std::uint64_t>(cik);
  return number ? std::to_string(*number) : "0";
}

// The information table of a filing folder's index: the largest ".xml" item that is not the
// primary document (the first listed among equal sizes); nothing when there is none.
std::optional<std::string> tableName(const JSONValue& index) {
  std::optional<std::string> chosen;
  double largest = 0;
  for (const JSONValue& item : index["directory"]["item"].arrayValue()) {
    const std::string name = item["name"].stringValue().value_or("");
    const std::string lower = text::lowercased(name);
    if (!lower.ends_with(".xml") || lower.find("primary_doc") != std::string::npos) continue;
    const double size = item["size"].doubleValue().value_or(0);
    if (!chosen || size > largest) {
      chosen = name;
      largest = size;
    }
  }
  return chosen;
}

// Streams a table into the reader and the tally; a resent request starts both over.
class TableReceiver final : public HTTPStreamReceiver {
 public:
  explicit TableReceiver(HoldingsTally& tally)
      : tally_(tally), reader_([this](const InfoTableEntry& entry) { tally_.add(entry); }) {}
  void begin() override {
    reader_.restart();
    tally_.clear();
  }
  void piece(std::string_view data) override { reader_.push(data); }
  void finish() { reader_.finish(); }
  // Why the reader stopped before the table's end; empty when it read the whole table.
  std::string problem() const { return reader_.stopped() ? reader_.problem() : std::string(); }

 private:
  HoldingsTally& tally_;
  InfoTableReader reader_;
};

// The names of a clause: the first four, capitalised, joined with ", ".
std::string names(const std::vector<std::string>& issuers) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < issuers.size() && i < 4; ++i) shown.push_back(capitalised(issuers[i]));
  return text::joined(shown, ", ");
}

std::vector<std::string> issuersOf(const std::vector<std::pair<std::string, double>>& list) {
  std::vector<std::string> issuers;
  issuers.reserve(list.size());
  for (const auto& entry : list) issuers.push_back(entry.first);
  return issuers;
}

}  // namespace

Options Options::fromEnvironment() {
  Options options;
  options.dataAPI = serviceAddress("DROVI_SEC_DATA_URL", options.dataAPI);
  options.archive = serviceAddress("DROVI_SEC_ARCHIVE_URL", options.archive);
  return options;
}

void HoldingsTally::add(const InfoTableEntry& entry) {
  if (!entry.option.empty()) return;
  keyOf(entry.issuer, key_);
  if (key_.empty()) return;
  auto found = sums_.find(key_);
  if (found == sums_.end()) found = sums_.emplace(key_, Sums{}).first;
  found->second.value += entry.value;
  found->second.shares += entry.shares;
}

void HoldingsTally::clear() { sums_.clear(); }

std::size_t HoldingsTally::issuers() const { return sums_.size(); }

std::vector<PositionRow> HoldingsTally::rows(const std::string& manager, TimePoint period) const {
  std::vector<PositionRow> rows;
  rows.reserve(sums_.size());
  // Finite numbers only: sums of huge values can run past the largest double, and a stored
  // NaN would be NULL in a column that allows none.
  const auto finite = [](double x) { return std::isfinite(x) ? x : 0.0; };
  for (const auto& [issuer, sums] : sums_) {
    rows.push_back({"13f", manager, issuer, period, finite(sums.shares), 0, finite(sums.value)});
  }
  return rows;
}

const std::vector<FundManager>& managers() {
  static const std::vector<FundManager> list = {
      {"0001067983", "Alder Holdings"},           {"0001350694", "Bridgewater Associates"},
      {"0001037389", "Renaissance Technologies"}, {"0001423053", "Citadel Advisors"},
      {"0001336528", "Birchway Capital"},         {"0001029160", "Cedarline Capital"},
      {"0001536411", "Hollinvale Family Office"}, {"0001656456", "Appaloosa"},
      {"0001649339", "Scion Asset Management"},   {"0001167483", "Tiger Global"},
  };
  return list;
}

HTTPHeaders headers(const std::string& contact) {
  return {{"User-Agent", "Drovi forecasting app " + contact}, {"Accept-Encoding", "identity"}};
}

bool plainAccession(std::string_view accession) {
  return std::any_of(accession.begin(), accession.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(accession.begin(), accession.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  static constexpr std::string_view kAlso = "-._~!$&'()*+,;=:@";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kAlso.find(c) != std::string_view::npos;
  });
}

std::vector<PositionRow> fetch(const std::string& cik, const std::string& name, const std::string& contact,
                               const Options& options) {
  const HTTPHeaders sent = headers(contact);
  const JSONValue submissions =
      HTTP::getJSON(options.dataAPI + "/submissions/CIK" + cik + ".json", sent, kDocumentTimeout, options.http);
  const JSONValue& recent = submissions["filings"]["recent"];
  const std::vector<std::string> forms = textsOf(recent["form"]);
  const std::vector<std::string> accessions = textsOf(recent["accessionNumber"]);
  const std::vector<std::string> reportDates = textsOf(recent["reportDate"]);
  const std::string folderBase = options.archive + "/Archives/edgar/data/" + folderNumber(cik) + "/";
  Sleeper& sleeper = options.http.sleeper ? *options.http.sleeper : systemSleeper();

  std::vector<PositionRow> rows;
  int read = 0;
  for (size_t i = 0; i < forms.size() && read < kFilingsRead; ++i) {
    if (forms[i] != "13F-HR" || i >= accessions.size() || i >= reportDates.size()) continue;
    const std::optional<TimePoint> period = TimeUtil::parseDate(reportDates[i]);
    // An accession number that is not digits and dashes would change the address.
    if (!period || !plainAccession(accessions[i])) continue;
    std::string accession = accessions[i];
    std::erase(accession, '-');
    const std::string folder = folderBase + accession;
    const std::optional<std::string> table =
        tableName(HTTP::getJSON(folder + "/index.json", sent, kDocumentTimeout, options.http));
    if (!table || !plainFileName(*table)) continue;

    HoldingsTally tally;
    TableReceiver receiver(tally);
    const std::string tableURL = folder + "/" + *table;
    HTTP::getStream(tableURL, sent, kTableTimeout, receiver, options.maxTableBytes, options.http);
    receiver.finish();
    // A table read in part would understate the holdings: it is refused, and said so.
    if (const std::string problem = receiver.problem(); !problem.empty()) {
      throw OutsideDocumentError("the information table at " + shownAddress(tableURL) +
                                 " could not be read: " + problem);
    }
    std::vector<PositionRow> filing = tally.rows(name, *period);
    rows.insert(rows.end(), std::make_move_iterator(filing.begin()), std::make_move_iterator(filing.end()));
    sleeper.sleep(kPause);
    ++read;
  }
  return rows;
}

std::vector<PositionRow> parse(std::string_view table, const std::string& manager, TimePoint period) {
  HoldingsTally tally;
  InfoTableReader reader([&](const InfoTableEntry& entry) { tally.add(entry); });
  reader.push(table);
  reader.finish();
  return tally.rows(manager, period);
}

std::optional<Change> changes(const std::string& manager, const std::vector<PositionRow>& rows) {
  std::vector<TimePoint> periods;
  periods.reserve(rows.size());
  for (const PositionRow& row : rows) periods.push_back(row.asOf);
  std::sort(periods.begin(), periods.end());
  periods.erase(std::unique(periods.begin(), periods.end()), periods.end());
  if (periods.empty()) return std::nullopt;

  // The rows of one period by asset; the first row of an asset stays.
  const auto periodMap = [&](TimePoint period) {
    std::map<std::string, const PositionRow*> map;
    for (const PositionRow& row : rows) {
      if (row.asOf == period) map.emplace(row.asset, &row);
    }
    return map;
  };
  const auto newest = periodMap(periods.back());
  double total = 0;
  for (const auto& [asset, row] : newest) total += row->size;
  if (!(total > 0)) return std::nullopt;

  Change change;
  change.manager = manager;
  change.asOf = periods.back();
  change.total = total;
  std::vector<const PositionRow*> bySize;
  bySize.reserve(newest.size());
  for (const auto& [asset, row] : newest) bySize.push_back(row);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](const PositionRow* a, const PositionRow* b) { return a->size > b->size; });
  for (size_t i = 0; i < bySize.size() && i < 5; ++i)
    change.top.emplace_back(bySize[i]->asset, bySize[i]->size / total);
  if (periods.size() == 1) return change;

  const auto previous = periodMap(periods[periods.size() - 2]);
  for (const auto& [asset, row] : newest) {
    const auto before = previous.find(asset);
    if (before == previous.end()) {
      if (row->size / total >= 0.01) change.opened.push_back(asset);
      continue;
    }
    const PositionRow& old = *before->second;
    if (!(old.longs > 0)) continue;
    const double moved = row->longs / old.longs - 1;
    if (moved >= 0.2 && row->size / total >= 0.01) change.raised.emplace_back(asset, moved);
    if (moved <= -0.2 && old.size > 0) change.cut.emplace_back(asset, moved);
  }
  double previousTotal = 0;
  for (const auto& [asset, row] : previous) previousTotal += row->size;
  for (const auto& [asset, row] : previous) {
    if (!newest.contains(asset) && previousTotal > 0 && row->size / previousTotal >= 0.01)
      change.closed.push_back(asset);
  }
  // The maps run in text order, so opened and closed are in it already; equal changes keep it.
  std::stable_sort(change.raised.begin(), change.raised.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::stable_sort(change.cut.begin(), change.cut.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return change;
}

std::string describe(const Change& change) {
  std::vector<std::string> largest;
  for (size_t i = 0; i < change.top.size() && i < 3; ++i) {
    largest.push_back(fmt::sprintf("%s %.0f%%", capitalised(change.top[i].first), change.top[i].second * 100));
  }
  std::vector<std::string> clauses = {fmt::sprintf("%s, holdings at %s worth $%.1f billion: largest %s", change.manager,
                                                   TimeUtil::isoDay(change.asOf), change.total / 1e9,
                                                   text::joined(largest, ", "))};
  if (!change.opened.empty()) clauses.push_back("new positions in " + names(change.opened));
  if (!change.raised.empty()) clauses.push_back("added to " + names(issuersOf(change.raised)));
  if (!change.cut.empty()) clauses.push_back("cut " + names(issuersOf(change.cut)));
  if (!change.closed.empty()) clauses.push_back("sold out of " + names(change.closed));
  return text::joined(clauses, "; ");
}

std::string capitalised(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (asciiBlank(text[i])) {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !asciiBlank(text[end])) ++end;
    // The first character (one code point, with its continuation bytes) in capitals.
    size_t first = i + 1;
    while (first < end && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
    out += text::uppercased(text.substr(i, first - i));
    out += text::lowercased(text.substr(first, end - first));
    i = end;
  }
  return out;
}

}  // namespace drovi::FundFilings
