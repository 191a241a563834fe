#pragma once
// The statements of the gazetteer's own file (places/gazetteer.h), a SQLite file of its own
// layout beside the program's database: the layout a build makes, the rows it writes, and the
// reads of a lookup. Its statements are declared for StatementDatabase::gazetteer, and the
// statements test prepares them on a file made with `makeLayout()`.
//
// Failure: every operation throws the database's error (SQLiteError, DatabaseDamagedError);
// what a failure means is the gazetteer's to decide (a build rolls back, a lookup finds
// nothing).
//
// Thread safety: as the SQLiteDB it works on; every statement takes that connection's lock
// for its own duration. Lifetime: the store keeps a reference to the connection, which must
// outlive it; it is cheap to make one where it is needed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class GazetteerStore {
 public:
  // A town row holds 7 values: id, name, lat, lon, country, region, population. A name row
  // holds 2: key, place (the town's id).
  static constexpr std::size_t kTownValues = 7;
  static constexpr std::size_t kNameValues = 2;
  // Rows per multi-row insert: 150 towns, 450 names.
  static constexpr std::size_t kTownsPerInsert = 150;
  static constexpr std::size_t kNamesPerInsert = 450;

  explicit GazetteerStore(SQLiteDB& db) : db_(db) {}

  // ---- The build ------------------------------------------------------------------------------
  // Runs the layout script on a new, empty file: synchronous writes off for the build, then
  // the tables meta, place, name and area (the index of names is made after the rows,
  // `indexNames`).
  void makeLayout();
  // Inserts whole town rows (`values` holds a multiple of kTownValues values, row after row):
  // exactly kTownsPerInsert rows in one statement, any other number row by row.
  void insertTowns(SQLArgs values);
  // Inserts whole name rows (`values` holds a multiple of kNameValues values): exactly
  // kNamesPerInsert rows in one statement, any other number row by row.
  void insertNames(SQLArgs values);
  // Files the normal form `key` as an area of `kind` ("country", "province"); a later kind
  // of the same key replaces the earlier one.
  void setArea(std::string_view key, std::string_view kind);
  // Makes the index of the name keys.
  void indexNames();
  // Writes the meta rows "version" and "source".
  void markBuilt(std::string_view version, std::string_view source);
  // Moves the write-ahead log into the file and empties the log, so that the one file is
  // complete.
  void checkpoint();

  // ---- Lookups --------------------------------------------------------------------------------
  // The version the meta table holds; nothing without one.
  std::optional<std::string> version();
  // The kind of the area filed under the normal form `key`; empty when none is.
  std::string areaKind(std::string_view key);

  // A town a name key stands for.
  struct Town {
    double lat = 0;
    double lon = 0;
    std::string country;
    std::string region;
    std::int64_t population = 0;
  };
  // The distinct towns of the name key `key`, most populous first, at most 60.
  std::vector<Town> towns(std::string_view key);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
