// Trace rows: which dossier items each panel run used.

#include "drovi/database/store.h"

namespace drovi {

void Store::insertTrace(std::string_view runID, std::int64_t questionID, const std::vector<TraceItem>& items) {
  orEmpty([&] {
    db_->transaction([&] {
      for (const TraceItem& item : items) {
        db_->execute("INSERT OR IGNORE INTO trace(run_id, question_id, kind, item_id) VALUES(?,?,?,?)",
                     {runID, questionID, item.kind, item.id});
      }
    });
  });
}

}  // namespace drovi
