/*
 * Keeps the table of resolved questions that similarity search and crowd calibration draw on, and
 * presents the owner's own yes/no questions in the same shape. Rows arrive through
 * insertReferenceCases without a vector or a crowd path. Two follow-up passes fill these in:
 * unembeddedCases feeds setCaseEmbeddings, and casesNeedingCrowd feeds setCrowdPath. Reads that
 * need vectors go through two walk templates sharing one row-to-row buffer, so the lists and the
 * scan see the same rows. Readers turn a database error into an empty result, while writers let it
 * through.
 */
#include "drovi/database/reference_case_store.h"

#include <cstring>

#include "drovi/database/database_errors.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"
#include "drovi/platform/outside_text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// The embedded cases and the own resolved questions, in the column order the readers below index.
DROVI_SQL(kCasesEmbedded,
          "SELECT id, source, external_id, text, outcome, resolved_at, topic, url, group_key, embedding, crowd_early, "
          "crowd_mid, crowd_late FROM reference_case WHERE embedding IS NOT NULL");
// The status filter leaves just 'yes' and 'no', which is why ownCase can treat whatever is not
// "yes" as a NO outcome.
DROVI_SQL(kCasesOwnResolved,
          "SELECT id, text, status, resolved_at, category, embedding FROM question "
          "WHERE status IN ('yes', 'no') AND embedding IS NOT NULL");
// OR IGNORE turns a clash with a stored row into zero inserted rows instead of an error, and
// insertReferenceCases uses that zero to recognise a question it already has.
DROVI_SQL(kCaseInsert,
          "INSERT OR IGNORE INTO reference_case(source, external_id, text, outcome, opened_at, resolved_at, topic, "
          "url, group_key, price_ref) VALUES(?,?,?,?,?,?,?,?,?,?)");
// The test for an empty price_ref lets a later import fill the gap but never replace a reference
// already stored.
DROVI_SQL(kCaseGainPriceRef,
          "UPDATE reference_case SET price_ref = ? WHERE source = ? AND external_id = ? AND price_ref = ''");
// Both dates are required because the reader takes them as plain dates, not optional ones. The
// CASE puts its sort key ahead of the id, so with a limit of 10 and 10 or more waiting Polymarket
// cases, no other source is returned.
DROVI_SQL(kCasesNeedingCrowd,
          "SELECT id, source, external_id, price_ref, opened_at, resolved_at "
          "FROM reference_case WHERE crowd_checked = 0 AND opened_at IS NOT NULL "
          "AND resolved_at IS NOT NULL "
          "ORDER BY CASE WHEN source = 'polymarket' THEN 0 ELSE 1 END, id LIMIT ?");
// The two-argument min is SQLite's scalar form, not the aggregate. A price of 0.37 gives 3.7, cut
// to bucket 3; a price of exactly 1.0 gives 10, which the cap puts into bucket 9 with the rest of
// the top tenth.
DROVI_SQL(kCaseCalibration,
          "SELECT min(cast(crowd_mid * 10 AS INTEGER), 9) AS b, count(*) AS n, "
          "sum(outcome) AS y FROM reference_case WHERE crowd_mid IS NOT NULL "
          "GROUP BY b ORDER BY b");
// Over an empty table sum() is NULL, so coalesce turns it into the 0 that the count of YES
// outcomes needs.
DROVI_SQL(kCaseCount, "SELECT count(*) AS n, coalesce(sum(outcome), 0) AS y FROM reference_case");
DROVI_SQL(kCasesUnembedded, "SELECT id, text FROM reference_case WHERE embedding IS NULL LIMIT ?");
DROVI_SQL(kCaseForgetVectors, "UPDATE reference_case SET embedding = NULL");
DROVI_SQL(kCaseSetVector, "UPDATE reference_case SET embedding = ? WHERE id = ?");
// The flag is set whether prices or nulls are written, so a case for which no path was found is
// not offered by casesNeedingCrowd again.
DROVI_SQL(kCaseSetCrowdPath,
          "UPDATE reference_case SET crowd_early = ?, crowd_mid = ?, crowd_late = ?, crowd_checked = 1 WHERE id = ?");

// Reads by position, so the indexes must move together with the column list of kCasesEmbedded.
// Column 9, the vector, is skipped here because the walk has already read it.
ReferenceCase storedCase(const Row& row) {
  ReferenceCase item;
  item.id = row.int64(0);
  item.source = row.text(1);
  item.externalID = row.text(2);
  item.text = row.text(3);
  item.outcome = row.int64(4) == 1;
  item.resolvedAt = row.optDate(5);
  item.topic = row.text(6);
  item.url = row.text(7);
  item.group = row.text(8);
  // A path needs all three prices: with early and mid stored but late NULL, the case comes back
  // with no crowd path at all.
  const std::optional<double> early = row.optReal(10), mid = row.optReal(11), late = row.optReal(12);
  if (early && mid && late) item.crowd = CrowdPath{*early, *mid, *late};
  return item;
}

// Gives a question the shape of a stored case. Question 42 becomes external id "42" in group
// "drovi:42", so each own question forms a group of its own. The indexes follow kCasesOwnResolved.
ReferenceCase ownCase(const Row& row) {
  ReferenceCase item;
  item.id = row.int64(0);
  item.source = "drovi";
  item.externalID = std::to_string(item.id);
  item.text = row.text(1);
  item.outcome = row.textView(2) == "yes";
  item.resolvedAt = row.optDate(3);
  item.topic = row.text(4);
  item.group = "drovi:" + item.externalID;
  return item;
}

// The vector of a blob cell copied into `into` (blob bytes carry no alignment promise).
void readVector(std::span<const std::uint8_t> blob, std::vector<float>& into) {
  // The division drops a trailing partial float: a blob of 10 bytes yields 2 floats and its last 2
  // bytes are ignored. Resizing keeps the buffer's capacity, so a walk over vectors of equal
  // length allocates once.
  into.resize(blob.size() / sizeof(float));
  // An empty blob is skipped because memcpy must not be given a null pointer, even for zero bytes,
  // and an empty vector's data() may be null.
  if (!into.empty()) std::memcpy(into.data(), blob.data(), into.size() * sizeof(float));
}

// The one walk over each table's cases, which the scan and the lists share: calls `visit`
// with each row whose vector cell is a blob and that blob read into `vector` (reused from row
// to row), in the database's order. A database error ends the walk and is dropped; whether
// the walk went to its end.
template <class Visit>
bool walkEmbeddedCases(SQLiteDB& db, std::vector<float>& vector, Visit&& visit) {
  return withoutDatabaseError([&] {
    db.forEachRow(kCasesEmbedded, {}, [&](const Row& row) {
      const auto blob = row.blobView(9);
      if (!blob) return;
      readVector(*blob, vector);
      // The visitor gets the shared buffer, which the next row overwrites, so whatever it wants to
      // keep it must copy.
      visit(row, vector);
    });
  });
}

// Same contract as the walk above, but the vector sits in column 5 of this statement.
template <class Visit>
bool walkOwnResolvedCases(SQLiteDB& db, std::vector<float>& vector, Visit&& visit) {
  return withoutDatabaseError([&] {
    db.forEachRow(kCasesOwnResolved, {}, [&](const Row& row) {
      const auto blob = row.blobView(5);
      if (!blob) return;
      readVector(*blob, vector);
      visit(row, vector);
    });
  });
}

}  // namespace

// Counts new rows alone: a batch of 5 with 2 already stored returns 3, even if one of those 2
// gained a price reference. A question repeated within the batch is handled like one stored
// earlier, since its first copy is already in the table.
std::int64_t ReferenceCaseStore::insertReferenceCases(const std::vector<ResolvedQuestion>& questions) {
  return db_.transaction([&] {
    std::int64_t added = 0;
    for (const ResolvedQuestion& q : questions) {
      const std::int64_t inserted = db_.execute(
          kCaseInsert, {q.source, q.externalID, outside_text::cleanOutsideText(q.text, outside_text::kQuestionBytes),
                        q.outcome ? 1 : 0, q.openedAt, q.resolvedAt,
                        outside_text::cleanOutsideText(q.topic, outside_text::kNameBytes), q.url, q.group, q.priceRef});
      if (inserted > 0) {
        ++added;
      } else if (!q.priceRef.empty()) {
        // Matches on source and external id, the identity of a case, because the ignored insert
        // yields no row id to address.
        db_.execute(kCaseGainPriceRef, {q.priceRef, q.source, q.externalID});
      }
    }
    return added;
  });
}

std::vector<CaseNeedingCrowd> ReferenceCaseStore::casesNeedingCrowd(std::int64_t limit) {
  return orEmpty([&] {
    std::vector<CaseNeedingCrowd> cases;
    for (const Row& row : db_.query(kCasesNeedingCrowd, {limit})) {
      cases.push_back({row.int64(0), row.text(1), row.text(2), row.text(3), row.date(4), row.date(5)});
    }
    return cases;
  });
}

std::vector<EmbeddedCase> ReferenceCaseStore::referenceCases() {
  std::vector<EmbeddedCase> cases;
  std::vector<float> vector;
  const bool read = walkEmbeddedCases(db_, vector, [&](const Row& row, const std::vector<float>& v) {
    cases.push_back({storedCase(row), v});
  });
  // A walk that broke off may have filled part of the list; it is thrown away so that callers
  // never take a partial corpus for the whole.
  if (!read) return {};
  return cases;
}

std::vector<EmbeddedCase> ReferenceCaseStore::ownResolvedCases() {
  std::vector<EmbeddedCase> cases;
  std::vector<float> vector;
  const bool read = walkOwnResolvedCases(db_, vector, [&](const Row& row, const std::vector<float>& v) {
    cases.push_back({ownCase(row), v});
  });
  if (!read) return {};
  return cases;
}

// Scoring comes before any text is copied, so a rejected row costs its vector read and little
// more. Unlike the list readers, the scan cannot take back cases already handed to `take` when a
// walk fails midway.
void ReferenceCaseStore::scanReferenceCases(const std::function<std::optional<double>(std::span<const float>)>& keep,
                                            const std::function<void(ReferenceCase&&, double)>& take) {
  std::vector<float> vector;
  // Each table on its own, so that a failing read of one still leaves the other's cases.
  walkEmbeddedCases(db_, vector, [&](const Row& row, const std::vector<float>& v) {
    // Presence decides, not the value: a score of 0.0 is still taken, and only an empty optional
    // rejects the row.
    if (const std::optional<double> score = keep(v)) take(storedCase(row), *score);
  });
  walkOwnResolvedCases(db_, vector, [&](const Row& row, const std::vector<float>& v) {
    if (const std::optional<double> score = keep(v)) take(ownCase(row), *score);
  });
}

std::vector<CalibrationBucket> ReferenceCaseStore::crowdCalibration() {
  return orEmpty([&] {
    std::vector<CalibrationBucket> buckets;
    for (const Row& row : db_.query(kCaseCalibration)) {
      buckets.push_back({static_cast<int>(row.int64(0)), row.int64(1), row.int64(2)});
    }
    return buckets;
  });
}

CaseCount ReferenceCaseStore::referenceCaseCount() {
  return orEmpty([&] {
    const Rows rows = db_.query(kCaseCount);
    if (rows.empty()) return CaseCount{};
    return CaseCount{rows[0].int64(0), rows[0].int64(1)};
  });
}

// With no ORDER BY, which cases come first is up to the database. Calling again after storing the
// vectors moves on, since a filled row no longer matches.
std::vector<std::pair<std::int64_t, std::string>> ReferenceCaseStore::unembeddedCases(std::int64_t limit) {
  return orEmpty([&] {
    std::vector<std::pair<std::int64_t, std::string>> cases;
    for (const Row& row : db_.query(kCasesUnembedded, {limit})) {
      cases.emplace_back(row.int64(0), row.text(1));
    }
    return cases;
  });
}

// NULL is the mark unembeddedCases looks for, so this puts the whole table back in its queue.
void ReferenceCaseStore::forgetVectors() { db_.execute(kCaseForgetVectors); }

void ReferenceCaseStore::setCaseEmbeddings(const std::vector<std::int64_t>& ids,
                                           const std::vector<std::vector<float>>& vectors) {
  db_.transaction([&] {
    // Stops at the shorter list: 3 ids with 2 vectors writes the first 2 and leaves the third case
    // as it was.
    for (std::size_t i = 0; i < ids.size() && i < vectors.size(); ++i) {
      db_.execute(kCaseSetVector, {Vector::data(vectors[i]), ids[i]});
    }
  });
}

bool ReferenceCaseStore::setCaseEmbeddings(const std::vector<std::int64_t>& ids,
                                           const std::vector<std::vector<float>>& vectors, std::string_view backend) {
  return db_.transaction([&] {
    // The check shares the transaction with the writes, so the stored backend cannot change
    // between them and leave vectors of two backends mixed in the table. The inner overload's own
    // transaction runs inside this one.
    if (!SettingsStore(db_).storesVectorsOf(backend)) return false;
    setCaseEmbeddings(ids, vectors);
    return true;
  });
}

void ReferenceCaseStore::setCrowdPath(std::int64_t id, const std::optional<CrowdPath>& path) {
  db_.execute(kCaseSetCrowdPath,
              {path ? SQLParam(path->early) : SQLParam(nullptr), path ? SQLParam(path->mid) : SQLParam(nullptr),
               path ? SQLParam(path->late) : SQLParam(nullptr), id});
}

}  // namespace drovi
