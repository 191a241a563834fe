/*
 * Keeps two SQLite tables keyed by question: scored posts, written in batches and read back
 * ranked, and readings, written one at a time and read back in time order. No statement here
 * touches both tables. Values travel by position, so each column list, its bound arguments and the
 * row indexes must keep the same order.
 */
#include "drovi/database/crowd_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// IGNORE skips a row that breaks a uniqueness rule instead of failing, so one repeated post does
// not undo its batch.
DROVI_SQL(kCrowdPostInsert,
          "INSERT OR IGNORE INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement) "
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
DROVI_SQL(kCrowdPostIDs, "SELECT post_id FROM crowd_post WHERE question_id = ?");
DROVI_SQL(kCrowdPostsDeleteBefore, "DELETE FROM crowd_post WHERE at < ?");
// The product ranks: relevance 0.5 with engagement 10 (5.0) comes before 0.9 with 4 (3.6). Equal
// products have no fixed order.
DROVI_SQL(kCrowdPostsBest,
          "SELECT source, post_id, at, text, stance, relevance, engagement FROM crowd_post "
          "WHERE question_id = ? AND at >= ? AND relevance >= ? ORDER BY relevance * engagement DESC LIMIT ?");
DROVI_SQL(kCrowdReadingSave,
          "INSERT OR REPLACE INTO crowd_mood(question_id, t, yes_share, lean, split, posts, sided, sources) "
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
DROVI_SQL(kCrowdReadingsSince,
          "SELECT t, yes_share, lean, split, posts, sided, sources FROM crowd_mood WHERE question_id = ? AND t >= ? "
          "ORDER BY t");

}  // namespace

void CrowdStore::savePosts(std::int64_t questionID, const std::vector<Post>& posts) {
  db_.transaction([&] {
    for (const Post& post : posts) {
      db_.execute(kCrowdPostInsert, {questionID, post.source, post.postID, post.at, post.text, post.stance,
                                     post.relevance, post.engagement});
    }
  });
}

std::set<std::string> CrowdStore::storedPostIDs(std::int64_t questionID) {
  return orEmpty([&] {
    // The query leaves out the source, so an id used by two sources appears once.
    std::set<std::string> ids;
    for (const Row& row : db_.query(kCrowdPostIDs, {questionID})) ids.insert(row.text(0));
    return ids;
  });
}

// A deleted post's id also leaves storedPostIDs, so savePosts can insert that post again.
void CrowdStore::deletePostsBefore(TimePoint oldest) { db_.execute(kCrowdPostsDeleteBefore, {oldest}); }

std::vector<CrowdStore::Post> CrowdStore::posts(std::int64_t questionID, TimePoint since, double floor,
                                                std::int64_t limit) {
  return orEmpty([&] {
    // Built inside the callback, so a failure partway through discards the rows already read.
    std::vector<Post> posts;
    db_.forEachRow(kCrowdPostsBest, {questionID, since, floor, limit}, [&](const Row& row) {
      posts.push_back({row.text(0), row.text(1), row.real(2), row.text(3), row.real(4), row.real(5), row.real(6)});
    });
    return posts;
  });
}

void CrowdStore::saveReading(std::int64_t questionID, const Reading& reading) {
  db_.execute(kCrowdReadingSave, {questionID, reading.t, reading.yesShare, reading.lean, reading.split, reading.posts,
                                  reading.sided, reading.sources});
}

std::vector<CrowdStore::Reading> CrowdStore::readings(std::int64_t questionID, TimePoint since) {
  return orEmpty([&] {
    std::vector<Reading> readings;
    db_.forEachRow(kCrowdReadingsSince, {questionID, since}, [&](const Row& row) {
      // Fills Reading's fields in declaration order, so reordering them means changing this and
      // the SELECT.
      readings.push_back({row.real(0), row.real(1), row.real(2), row.real(3), row.int64(4), row.int64(5), row.text(6)});
    });
    return readings;
  });
}

}  // namespace drovi
