#pragma once
// The crowd mood's tables (findings/mood_refresh.h): crowd_post, the public posts scored for
// a question, and crowd_mood, the readings pooled from them. Both are made by the schema's
// script 13.
//
// Failure: readers give empty results on a SQLiteError (also when the tables are missing);
// writers throw it (savePosts writes all of its posts or none). A damaged database file is
// the exception: its DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement (and the
// batch's transaction) takes the database's lock for its own duration. Lifetime: the store
// keeps a reference to the database, which must outlive it; it is cheap to make one where
// it is needed.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class CrowdStore {
 public:
  explicit CrowdStore(SQLiteDB& db) : db_(db) {}

  // One stored post of a question, as it is written and read back.
  struct Post {
    std::string source;
    std::string postID;
    TimePoint at = 0;
    std::string text;
    double stance = 0;
    double relevance = 0;
    double engagement = 0;
  };
  // One stored reading of a question.
  struct Reading {
    TimePoint t = 0;
    double yesShare = 0;
    double lean = 0;
    double split = 0;
    std::int64_t posts = 0;
    std::int64_t sided = 0;
    std::string sources;
  };

  // Stores one batch of the question's posts in one transaction, all or none; a post stored
  // already (question, source and post id) is left as it was.
  void savePosts(std::int64_t questionID, const std::vector<Post>& posts);
  // The post ids stored for the question, whatever their source.
  std::set<std::string> storedPostIDs(std::int64_t questionID);
  // Deletes every post of any question posted before `oldest`.
  void deletePostsBefore(TimePoint oldest);
  // The question's posts posted at or after `since` whose relevance is at least `floor`, by
  // relevance × engagement, largest first, at most `limit` (negative: no limit).
  std::vector<Post> posts(std::int64_t questionID, TimePoint since, double floor, std::int64_t limit);

  // Stores the reading, replacing one of the same question and time.
  void saveReading(std::int64_t questionID, const Reading& reading);
  // The question's readings taken at or after `since`, oldest first.
  std::vector<Reading> readings(std::int64_t questionID, TimePoint since);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
