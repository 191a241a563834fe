// Store: the settings table kv.
#include "drovi/database/store.h"

namespace drovi {

std::optional<std::string> Store::get(std::string_view key) {
  return orEmpty([&] { return getChecked(key); });
}

void Store::set(std::string_view key, std::string_view value) {
  orEmpty([&] { setChecked(key, value); });
}

std::optional<std::string> Store::getChecked(std::string_view key) {
  const Rows rows = db_->query("SELECT value FROM kv WHERE key = ?", {key});
  if (rows.empty()) return std::nullopt;
  return rows.front().optText("value");
}

void Store::setChecked(std::string_view key, std::string_view value) {
  db_->execute("INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {key, value});
}

}  // namespace drovi
