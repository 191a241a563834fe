#pragma once
// The historical corpus: event nodes of subkind "historical", past episodes with a start and
// an end year that current events are set against. Two ways add to it: a model's new cases
// on a theme (growHistory), and specialists' notes tagged "historical", one case per note,
// read during an extraction run (readHistorical). Both store a case the same way (a case is
// known by the key "event:" + the slug of its title; a known one only ever gains a longer
// summary), link it to the pattern and factor nodes the answer names, and give each new case
// a vector and a keyword-index entry in one embedding call; when that call fails the cases
// wait without a vector for the next start-up.
//
// Thread safety: any thread; one call's steps run one after another, and the database and
// the indexes take their own locks.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/extraction/graph_apply.h"
#include "drovi/records/signal.h"

namespace drovi {

class Engine;
struct ProviderConfig;

// Asks the reading task's provider (else the reasoning task's), its bulk model, for `count`
// new cases on `theme`, listing the corpus's titles so far; stores and links the new ones
// (a case whose key exists is neither linked nor counted) and logs "Added N historical
// cases". Returns N, also when the embedding failed. Throws LLMError notConfigured ("No
// model is available. Start Ollama or add an API key in Settings.") without a provider, the
// model call's error unchanged, and a database error while storing a case (earlier cases
// stay).
std::int64_t growHistory(Engine& engine, const std::string& theme, std::int64_t count);

// Turns one batch of notes into cases with `model` of `provider`: each case names its note by
// "item" (1-based); its note is marked read into the case (status 1), a known case counts as
// merged, a new one as a story and gets "analogue_of" edges from up to 5 similar current
// events; notes no case named are set aside (status 2) and counted as skipped; the batch's
// size is added to signals. Throws the model call's error (nothing marked) and a database
// error while storing a case (earlier cases, links and marks stay; signals and skipped are
// not added then).
void readHistorical(Engine& engine, const std::vector<Signal>& batch, const ProviderConfig& provider,
                    const std::string& model, ExtractReport& report);

}  // namespace drovi
