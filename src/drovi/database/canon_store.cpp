/*
 * Writes single rule rows: an update of the source by id, and an insert whose vote count and
 * enabled flag are fixed at 1 in the SQL.
 */
#include "drovi/database/canon_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kCanonStoreSetSource, "UPDATE rule SET source = ? WHERE id = ?");
DROVI_SQL(kCanonStoreAddPrinciple,
          "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes,\n"
          "                 provenance, enabled, embedding, created_at, source)\n"
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, 1, ?, ?, ?)");

}  // namespace

void CanonStore::setSource(std::int64_t ruleID, std::string_view source) {
  // An id that matches no rule changes nothing, and the caller is not told.
  orEmpty([&] { db_.execute(kCanonStoreSetSource, {source, ruleID}); });
}

std::optional<std::int64_t> CanonStore::addPrinciple(const NewPrinciple& p) {
  std::optional<std::int64_t> id;
  withoutDatabaseError([&] {
    // The nullopt binds NULL to embedding; it must keep its place between provenance and
    // createdAt.
    id = db_.insert(kCanonStoreAddPrinciple,
                    {p.module, p.topic, p.title, p.when, p.then, p.strength, p.horizon, p.failsWhen, p.evidence,
                     p.provenance, std::nullopt, p.createdAt, p.source});
  });
  return id;
}

}  // namespace drovi
