// The dossier command: prints the dossier the panel would see for one question.
#include <optional>
#include <stdexcept>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/panel/dossier.h"

namespace drovi::cli {

void commandDossier(Context& context) {
  const std::optional<std::int64_t> id = context.rest.empty() ? std::nullopt : parseInteger(context.rest[0]);
  if (!id) operandError(context, "dossier needs a question id");
  // An id without a question, and an embedder that fails, end the command with "Failed: "
  // rather than an empty dossier.
  const std::optional<Question> question = context.engine->store().question(*id);
  if (!question) throw std::runtime_error("there is no question " + std::to_string(*id));
  printLine(assembleDossier(*context.engine, *question).text);
}

}  // namespace drovi::cli
