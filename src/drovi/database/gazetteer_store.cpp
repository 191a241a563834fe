/*
 * Builds and queries a place-name database of its own. A build calls makeLayout first, then
 * inserts towns, names and areas, then indexes the names, marks the version and finally
 * checkpoints, so that the marks too are moved out of the log. A lookup reads the version, an
 * area's kind, or the towns joined to a name key. Nothing here catches errors or opens a
 * transaction; both are left to the caller.
 */
#include "drovi/database/gazetteer_store.h"

#include "drovi/database/statements.h"

namespace drovi {

namespace {

// A row's marks, and a list of rows repeated (the rows of one multi-row insert).
#define GAZETTEER_TOWN_ROW "(?,?,?,?,?,?,?)"
#define GAZETTEER_NAME_ROW "(?,?)"
// The repeats are macros because a statement's text is put together from adjacent literals at
// compile time; nesting them multiplies the counts.
#define GAZETTEER_ROWS_2(row) row "," row
#define GAZETTEER_ROWS_3(row) row "," row "," row
#define GAZETTEER_ROWS_5(row) row "," row "," row "," row "," row

// SQLite refuses to change the synchronous setting inside a transaction, so this script has to run
// before the build opens one.
DROVI_SQL_OF(gazetteer, kGazetteerLayout,
             "PRAGMA synchronous = OFF;"
             "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
             "CREATE TABLE place(id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
             "country TEXT NOT NULL, region TEXT NOT NULL, population INTEGER NOT NULL);"
             "CREATE TABLE name(key TEXT NOT NULL, place INTEGER NOT NULL);"
             "CREATE TABLE area(key TEXT PRIMARY KEY, kind TEXT NOT NULL);");
DROVI_SQL_OF(gazetteer, kGazetteerTownRow, "INSERT INTO place VALUES " GAZETTEER_TOWN_ROW);
// 150 rows: 2 x 3 x 5 x 5.
DROVI_SQL_OF(gazetteer, kGazetteerTownRows,
             "INSERT INTO place VALUES " GAZETTEER_ROWS_2(
                 GAZETTEER_ROWS_3(GAZETTEER_ROWS_5(GAZETTEER_ROWS_5(GAZETTEER_TOWN_ROW)))));
DROVI_SQL_OF(gazetteer, kGazetteerNameRow, "INSERT INTO name VALUES " GAZETTEER_NAME_ROW);
// 450 rows: 2 x 3 x 3 x 5 x 5.
DROVI_SQL_OF(gazetteer, kGazetteerNameRows,
             "INSERT INTO name VALUES " GAZETTEER_ROWS_2(
                 GAZETTEER_ROWS_3(GAZETTEER_ROWS_3(GAZETTEER_ROWS_5(GAZETTEER_ROWS_5(GAZETTEER_NAME_ROW))))));
DROVI_SQL_OF(gazetteer, kGazetteerSetArea, "INSERT OR REPLACE INTO area VALUES (?, ?)");
DROVI_SQL_OF(gazetteer, kGazetteerIndexNames, "CREATE INDEX name_key ON name(key)");
// meta's key is its primary key, so marking a file a second time fails instead of replacing the
// marks.
DROVI_SQL_OF(gazetteer, kGazetteerMarkBuilt, "INSERT INTO meta VALUES ('version', ?), ('source', ?)");
DROVI_SQL_OF(gazetteer, kGazetteerCheckpoint, "PRAGMA wal_checkpoint(TRUNCATE)");
DROVI_SQL_OF(gazetteer, kGazetteerVersion, "SELECT value FROM meta WHERE key = 'version'");
DROVI_SQL_OF(gazetteer, kGazetteerAreaKind, "SELECT kind FROM area WHERE key = ?");
// A name key may be filed twice for one town, as table name has no unique key; DISTINCT folds such
// repeats before the limit of 60 is applied.
DROVI_SQL_OF(gazetteer, kGazetteerTowns,
             "SELECT DISTINCT p.name, p.lat, p.lon, p.country, p.region, p.population FROM name n JOIN place p ON "
             "p.id = n.place\n"
             "WHERE n.key = ? ORDER BY p.population DESC LIMIT 60");

#undef GAZETTEER_TOWN_ROW
#undef GAZETTEER_NAME_ROW
#undef GAZETTEER_ROWS_2
#undef GAZETTEER_ROWS_3
#undef GAZETTEER_ROWS_5

// The rows of a multi-row insert: its groups of marks.
constexpr std::size_t gazetteerRowsOf(std::string_view statement) {
  // Each opening bracket stands for one row. This holds only while the insert names no columns: a
  // column list would add one to the count.
  std::size_t rows = 0;
  for (char c : statement) rows += c == '(' ? 1 : 0;
  return rows;
}
// Ties the nested macros to the header's constants: 2 x 3 x 5 x 5 = 150 rows of 7 values, so 1050
// marks. A mismatch would otherwise show only when values are bound.
static_assert(gazetteerRowsOf(kGazetteerTownRows.text()) == GazetteerStore::kTownsPerInsert);
static_assert(gazetteerRowsOf(kGazetteerNameRows.text()) == GazetteerStore::kNamesPerInsert);

// Inserts `values`, whole rows of `width` values: `rows` of them through `batch` in one
// statement, any other number one row at a time through `single`.
void insertGazetteerRows(SQLiteDB& db, SQLArgs values, std::size_t width, DROVI_FILE_STATEMENT batch, std::size_t rows,
                         DROVI_FILE_STATEMENT single) {
  // For towns this is true at exactly 1050 values; 1043 values, or 149 rows, go through the loop
  // below as 149 statements.
  if (values.size() == rows * width) {
    db.execute(batch, values);
    return;
  }
  for (std::size_t at = 0; at + width <= values.size(); at += width) {
    db.execute(single, SQLArgs(values.begin() + at, width));
  }
}

}  // namespace

void GazetteerStore::makeLayout() { db_.executeScript(kGazetteerLayout); }

void GazetteerStore::insertTowns(SQLArgs values) {
  insertGazetteerRows(db_, values, kTownValues, kGazetteerTownRows, kTownsPerInsert, kGazetteerTownRow);
}

void GazetteerStore::insertNames(SQLArgs values) {
  insertGazetteerRows(db_, values, kNameValues, kGazetteerNameRows, kNamesPerInsert, kGazetteerNameRow);
}

void GazetteerStore::setArea(std::string_view key, std::string_view kind) {
  db_.execute(kGazetteerSetArea, {key, kind});
}

void GazetteerStore::indexNames() { db_.execute(kGazetteerIndexNames); }

void GazetteerStore::markBuilt(std::string_view version, std::string_view source) {
  db_.execute(kGazetteerMarkBuilt, {version, source});
}

void GazetteerStore::checkpoint() { db_.query(kGazetteerCheckpoint); }

std::optional<std::string> GazetteerStore::version() {
  const Rows rows = db_.query(kGazetteerVersion);
  if (rows.empty()) return std::nullopt;
  // A stored NULL also reads as no version.
  return rows.front().optText(0);
}

std::string GazetteerStore::areaKind(std::string_view key) {
  const Rows rows = db_.query(kGazetteerAreaKind, {key});
  return rows.empty() ? std::string() : rows.front().text(0);
}

std::vector<GazetteerStore::Town> GazetteerStore::towns(std::string_view key) {
  std::vector<Town> towns;
  for (const Row& row : db_.query(kGazetteerTowns, {key})) {
    // Column 0 is the name, which takes part in DISTINCT but has no field in Town, so reading
    // starts at 1.
    towns.push_back({row.real(1), row.real(2), row.text(3), row.text(4), row.int64(5)});
  }
  return towns;
}

}  // namespace drovi
