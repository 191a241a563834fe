// Sending a canon source check to the fleet: the request file in the exchange folder's
// requests/ folder, the dispatched action, the rules marked pending.

#include <filesystem>
#include <system_error>

#include "drovi/agents/canon_check.h"
#include "drovi/agents/dispatch.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/engine/exchange_answer_formats.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"
#include "drovi/platform/uuid.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/records/expert_modules.h"

namespace drovi {

namespace {

// Writes `bytes` to a file that must not exist yet (never through a link, never over an
// earlier file); a failure throws the file-system error.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  FileDescriptor file = files::createNewFile(path, 0644, error);
  if (!file.isOpen()) throw std::filesystem::filesystem_error("cannot create the request file", path, error);
  error = files::writeAll(file, bytes);
  const int closing = file.close();
  if (!error && closing != 0) error = std::error_code(closing, std::generic_category());
  if (error) throw std::filesystem::filesystem_error("cannot write the request file", path, error);
}

// The exchange folder's requests/ folder, made when missing; a link in its place is refused.
std::filesystem::path requestsFolder(Engine& engine) {
  std::filesystem::path folder = exchange(engine).requests();
  std::filesystem::create_directories(folder);
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(folder))) {
    throw std::filesystem::filesystem_error("the requests folder is a link", folder,
                                            std::make_error_code(std::errc::operation_not_permitted));
  }
  return folder;
}

}  // namespace

std::optional<std::string> requestSourceCheck(Engine& engine, const std::string& module) {
  const ExpertModule* found = Modules::module(module);
  if (found == nullptr || !found->canon) throw LLMError::failed(module + " is not one of the canon's modules");
  const std::vector<ExpertRule> rules = uncheckedPrinciples(engine.store(), module);
  if (rules.empty()) return std::nullopt;
  if (SentrelLink::url().rfind("http", 0) != 0) throw LLMError::notConfigured("Sentrel's webhook is not set up.");

  JSONValue items{JSONValue::Array{}};
  for (const ExpertRule& rule : rules) {
    items.push(JSONValue::object({
        {"principle", "When " + rule.when + ": " + rule.then + ". Fails when " + rule.failsWhen + "."},
        {"rule_id", rule.id},
        {"source", rule.source},
        {"title", rule.title},
        {"votes", rule.votes},
    }));
  }
  const JSONValue request =
      JSONValue::object({{"charter", found->charter}, {"items", items}, {"module", module}, {"title", found->title}});
  const std::string name = "pending-" + newUUID() + ".json";
  writeNewFile(requestsFolder(engine) / name, request.text(true));

  JSONValue::Object fields = {
      {"module", module},
      {"count", static_cast<std::int64_t>(rules.size())},
      {"items_file", "requests/" + name},
      {"answer_format", std::string(kCheckSourcesAnswerFormat)},
  };
  // A resent post waits on the engine's sleeper.
  HTTPOptions http;
  http.sleeper = &engine.sleeper();
  http.stop = engine.stopToken();
  const std::string id =
      dispatch(engine, ActionKind::CheckSources, std::string(kSentrel), std::move(fields), std::nullopt, http);
  for (const ExpertRule& rule : rules)
    SettingsStore(engine.store().db()).set("canon.checked." + std::to_string(rule.id), "pending " + id);
  engine.log("Sent " + std::to_string(rules.size()) + " " + text::lowercased(found->title) +
             " principles to Sentrel to check their sources (" + id + ")");
  return id;
}

}  // namespace drovi
