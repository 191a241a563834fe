#pragma once
// The reference cases: table reference_case, the corpus of resolved market questions the
// reference class is drawn from, together with the owner's own questions resolved yes or no
// (table question, read only), which count as cases of source "drovi". A case is known by
// (source, external id).
//
// Failure: every writer throws SQLiteError (nothing of that call is written then); every
// reader drops it and gives its empty result. A damaged database
// file (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through, and so does whatever a visitor throws.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration, and a scan holds it for each table it walks, so its visitors must not wait for
// another thread. Lifetime: the store keeps a reference to the database, which must outlive
// it; it is cheap to make one where it is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/reference_case.h"

namespace drovi {

class ReferenceCaseStore {
 public:
  explicit ReferenceCaseStore(SQLiteDB& db) : db_(db) {}

  // Stores the new questions in one transaction, in the given order, and returns how many rows
  // were inserted; a stored market keeps its text, outcome and dates, and only gains a price
  // reference it lacked. A database error rolls the whole batch back and is thrown. The text
  // is cleaned of controls and capped at outside_text::kQuestionBytes, the topic at kNameBytes.
  std::int64_t insertReferenceCases(const std::vector<ResolvedQuestion>& questions);
  // Up to `limit` cases with both dates whose crowd path has not been sought, Polymarket
  // cases first, then by id.
  std::vector<CaseNeedingCrowd> casesNeedingCrowd(std::int64_t limit);
  // Every embedded case with its vector, in the database's order; rows whose vector cell is
  // not a blob are left out. A case's crowd path is there only when all three prices are.
  // Empty on a database error, as is ownResolvedCases().
  std::vector<EmbeddedCase> referenceCases();
  // The owner's questions resolved yes or no that have a vector, as cases of source "drovi"
  // (id and external id the question's, group "drovi:" + id, topic its category, no url and
  // no crowd path), with their vectors, in the database's order. Built at each call, never
  // stored; voided and open questions are never among them.
  std::vector<EmbeddedCase> ownResolvedCases();
  // Visits the cases of referenceCases() and then those of ownResolvedCases(), in the same
  // order and through the same statements, reading each row's vector in place: `keep` sees the vector
  // (valid only during the call) and says whether the case is wanted; only then is the rest of
  // the row read and handed to `take` with the value `keep` gave. A failing read of one table
  // still leaves the other's cases. For the nearest-case search, which scores every vector but
  // keeps few cases.
  void scanReferenceCases(const std::function<std::optional<double>(std::span<const float>)>& keep,
                          const std::function<void(ReferenceCase&&, double)>& take);
  // The cases with a midway price by tenth of that price, in ascending bucket.
  std::vector<CalibrationBucket> crowdCalibration();
  // Every stored case, embedded or not, and how many resolved YES.
  CaseCount referenceCaseCount();
  // Up to `limit` cases without a vector, as (id, text), by the partial index.
  std::vector<std::pair<std::int64_t, std::string>> unembeddedCases(std::int64_t limit);
  // Writes the vectors to their cases in one transaction (an empty vector as an empty blob),
  // for as many as both lists hold. Throws the database error; nothing is written then.
  void setCaseEmbeddings(const std::vector<std::int64_t>& ids, const std::vector<std::vector<float>>& vectors);
  // As above, for vectors made by the embedding backend `backend`: stored only while that is
  // the stored backend (SettingsStore::storesVectorsOf), checked in the same transaction;
  // false, and no case changed, when another backend is stored. Throws SQLiteError.
  bool setCaseEmbeddings(const std::vector<std::int64_t>& ids, const std::vector<std::vector<float>>& vectors,
                         std::string_view backend);
  // Removes every case's vector, so that each is embedded again. Throws SQLiteError.
  void forgetVectors();
  // Marks the case's crowd path as sought, with its three prices or three nulls. Throws
  // SQLiteError.
  void setCrowdPath(std::int64_t id, const std::optional<CrowdPath>& path);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
