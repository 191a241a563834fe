// Engine::prepare and Engine::reindex: the start-up work of every process.

#include <array>
#include <string>
#include <string_view>

#include "drovi/database/schema.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/engine_hooks.h"
#include "drovi/engine/provider_registry.h"

namespace drovi {

namespace {

struct CommunityFeed {
  std::string_view name;
  std::string_view url;
};

// The community feeds added once, in this order, enabled.
constexpr std::array<CommunityFeed, 14> kCommunityFeeds = {{
    {"Reddit r/geopolitics", "https://www.reddit.com/r/geopolitics/top/.rss?t=day"},
    {"Reddit r/worldnews", "https://www.reddit.com/r/worldnews/top/.rss?t=day"},
    {"Reddit r/economics", "https://www.reddit.com/r/Economics/top/.rss?t=day"},
    {"Reddit r/investing", "https://www.reddit.com/r/investing/top/.rss?t=day"},
    {"Reddit r/wallstreetbets", "https://www.reddit.com/r/wallstreetbets/top/.rss?t=day"},
    {"Reddit r/CredibleDefense", "https://www.reddit.com/r/CredibleDefense/top/.rss?t=day"},
    {"Reddit r/RealEstate", "https://www.reddit.com/r/RealEstate/top/.rss?t=day"},
    {"Reddit r/energy", "https://www.reddit.com/r/energy/top/.rss?t=day"},
    {"Reddit r/technology", "https://www.reddit.com/r/technology/top/.rss?t=day"},
    {"Lobsters", "https://lobste.rs/rss"},
    {"Economics Stack Exchange", "https://economics.stackexchange.com/feeds"},
    {"arXiv economics", "https://rss.arxiv.org/rss/econ"},
    {"arXiv quantitative finance", "https://rss.arxiv.org/rss/q-fin"},
    {"Cryptography mailing list", "https://www.mail-archive.com/cryptography@metzdowd.com/maillist.xml"},
}};

// The forum whose older sources are switched off once.
constexpr std::string_view kForumDomain = "reddit.com";

// Runs `fn`, dropping a database error: the start-up steps never stop the start.
template <class Fn>
void dropping(Fn&& fn) {
  try {
    fn();
  } catch (const SQLiteError&) {
  }
}

bool marked(Store& store, std::string_view key, std::string_view value = "1") {
  const auto stored = store.get(key);
  return stored && *stored == value;
}

void switchOffForumSources(Store& store) {
  if (marked(store, "sources.reddit-off")) return;
  Rows rows;
  dropping([&] { rows = store.db().query("SELECT id, url FROM source"); });
  for (const Row& row : rows) {
    if (row.text("url").find(kForumDomain) == std::string::npos) continue;
    dropping([&] { store.db().execute("UPDATE source SET enabled = ? WHERE id = ?", {false, row.int64("id")}); });
  }
  store.set("sources.reddit-off", "1");
}

void addCommunityFeeds(Store& store) {
  if (marked(store, "sources.community")) return;
  for (const CommunityFeed& feed : kCommunityFeeds) {
    dropping([&] {
      store.db().execute("INSERT OR IGNORE INTO source(kind, name, url, enabled) VALUES(?,?,?,?)",
                         {"community", feed.name, feed.url, true});
    });
  }
  store.set("sources.community", "1");
}

}  // namespace

void Engine::prepare() {
  Store& db = store();
  switchOffForumSources(db);
  addCommunityFeeds(db);
  hooks::addYahooFeeds(*this);
  hooks::prepareTags(*this);
  dropping([&] { db.db().executeScript(schema::crowdTablesScript()); });
  hooks::addStarterQuestions(*this, false);
  hooks::backfillPlaces(*this);
  background_.start("Map preparation", [this](std::stop_token stop) { hooks::prepareMaps(*this, stop); });
  registry_->discoverLocalModels();
  reindex();
}

void Engine::reindex() {
  Store& db = store();
  embedQuestions();
  hooks::seedModules(*this);
  dropping([&] { db.db().executeScript(schema::leadTableStatement()); });
  if (!marked(db, "rules.recounted")) {
    hooks::recountRuleVotes(*this);
    db.set("rules.recounted", "1");
  }
  hooks::seedOwnerPrinciples(*this);
  hooks::embedRules(*this);
  hooks::reweigh(*this);
}

void Engine::embedQuestions() {}

}  // namespace drovi
