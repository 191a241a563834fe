// The dossier command: prints the dossier the panel would see for one question.
#include <optional>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/panel/dossier.h"

namespace drovi::cli {

void commandDossier(Context& context) {
  const std::optional<std::int64_t> id = numberOperand(context, 0);
  if (!id) operandError(context);
  // An id without a question, an embedder that fails and a query vector that compares with
  // no stored one end the command with "Failed: " rather than an empty dossier.
  printLine(assembleDossier(*context.engine, existingQuestion(*context.engine, *id)).text);
}

}  // namespace drovi::cli
