#pragma once
// FundFilings: the quarterly holdings reports (form 13F-HR) of a fixed table of ten fund
// managers, from the SEC's EDGAR interfaces, which need no key but ask every client to name
// itself: each request carries the User-Agent "Drovi forecasting app " + the contact and
// "Accept-Encoding: identity". For each manager the two newest 13F-HR filings that carry an
// information table are read into one row of kind "13f" per issuer; `changes` compares the
// newest period with the one before and `describe` says it in clauses.
//
// Requests go to the data service ("https://data.sec.gov", else DROVI_SEC_DATA_URL) for a
// manager's submissions and to the archive ("https://www.sec.gov", else
// DROVI_SEC_ARCHIVE_URL) for a filing's folder and its table. A table, often tens of MB, is
// streamed into the table reader (info_table_reader.h) and each issuer summed as its holding
// closes, so memory follows the issuers, not the document.
//
// Thread safety: no shared state; everything may run on any thread at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/markets/info_table_reader.h"
#include "drovi/net/http.h"
#include "drovi/records/usage.h"

namespace drovi {

// One fund manager followed: the filer number (ten digits) and the name its rows carry as
// holder.
struct FundManager {
  std::string cik;
  std::string name;
};

namespace FundFilings {

// Where the requests go and how long they may be.
struct Options {
  std::string dataAPI = "https://data.sec.gov";  // submissions (no trailing "/")
  std::string archive = "https://www.sec.gov";   // filing folders and tables
  // Retry waits, the pause after each table (through its sleeper) and the size limit of the
  // two JSON documents.
  HTTPOptions http;
  // The most bytes of one information table.
  std::size_t maxTableBytes = std::size_t{1} << 30;

  // The defaults, with the base addresses replaced by DROVI_SEC_DATA_URL and
  // DROVI_SEC_ARCHIVE_URL when those are set.
  static Options fromEnvironment();
};

// The comparison of a manager's newest period with the one before.
struct Change {
  std::string manager;
  TimePoint asOf = 0;                                  // the newest period
  double total = 0;                                    // the newest period's value
  std::vector<std::pair<std::string, double>> top;     // up to 5 largest, share of total
  std::vector<std::string> opened;                     // new issuers, text order
  std::vector<std::string> closed;                     // issuers gone, text order
  std::vector<std::pair<std::string, double>> raised;  // shares up 20% or more, largest first
  std::vector<std::pair<std::string, double>> cut;     // shares down 20% or more, most first

  bool operator==(const Change&) const = default;
};

// Issuers summed over the holdings of one table: plain holdings only (no put or call mark),
// keyed by the issuer's name trimmed and in capitals (an empty name is left out).
class HoldingsTally {
 public:
  void add(const InfoTableEntry& entry);
  void clear();
  // One row per issuer: kind "13f", holder `manager`, asset the key, as of `period`, long
  // the summed shares, short 0, size the summed value; in no particular order.
  std::vector<PositionRow> rows(const std::string& manager, TimePoint period) const;
  std::size_t issuers() const;

 private:
  struct Sums {
    double value = 0;
    double shares = 0;
  };
  std::unordered_map<std::string, Sums> sums_;
  std::string key_;  // reused for every holding
};

// The ten fund managers, in their fixed order.
const std::vector<FundManager>& managers();

// The two header fields of every request.
HTTPHeaders headers(const std::string& contact);

// The rows of the manager's two newest 13F-HR filings that carry an information table, the
// newer filing's first. Throws the error of the first request that fails (transport,
// LLMError http, or OutsideDocumentError for a JSON document that is not JSON), and
// OutsideDocumentError "the information table at URL could not be read: " + the parser's
// reason for a table whose reading a problem ended (a DTD's entity, malformed XML); replies
// of the wrong shape give fewer filings.
std::vector<PositionRow> fetch(const std::string& cik, const std::string& name, const std::string& contact,
                               const Options& options = Options::fromEnvironment());

// The rows of one information table held in memory (what fetch makes of a streamed one).
std::vector<PositionRow> parse(std::string_view table, const std::string& manager, TimePoint period);

// True when `accession` can go into an archive address: digits and dashes, at least one digit.
bool plainAccession(std::string_view accession);
// True when `name` is one plain path segment: not "." or "..", and only letters, digits and
// "-._~!$&'()*+,;=:@" (no "/", "?", "#", "%", blank or control character).
bool plainFileName(std::string_view name);

// The comparison of the newest period among `rows` with the one before; nothing without rows
// or when the newest period's total value is not above 0.
std::optional<Change> changes(const std::string& manager, const std::vector<PositionRow>& rows);

// "M, holdings at yyyy-MM-dd worth $X.X billion: largest A 12%, B 8%, C 5%" and the clauses
// of new positions, additions, cuts and sales, joined with "; ".
std::string describe(const Change& change);

// `text` with the first letter of each blank-separated word in capitals and the rest in
// small letters.
std::string capitalised(std::string_view text);

}  // namespace FundFilings

}  // namespace drovi
