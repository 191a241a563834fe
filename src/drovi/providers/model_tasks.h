#pragma once
// The eleven model tasks, and the engine-side pieces of their assignment: where
// commissioned work goes (`modelTarget`), who does each task now (`modelAssignments`), and
// the file "models.json" that tells the outside agents (`writeModelsFile`).
//
// The registry's side (provider for a task, distillers, the automatic choice and the
// search rank) is declared with ProviderRegistry (provider_registry.h) and defined in
// model_tasks.cpp.
//
// Nothing is kept between calls: every function reads the settings, the provider lists
// and the fleet's address afresh, so it may be called from any thread. Nothing throws
// except as noted.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi {

class ProviderRegistry;

// The jobs that need a language model. The raw text of a task is its enumerator's name.
enum class ModelTask {
  reading,     // reading news into the graph
  triage,      // Celvar's quick reads of new items
  scan,        // live scans of the spheres (searches)
  digest,      // writing up searched news
  harvest,     // sphere harvests on request (searches; the fleet can do it)
  research,    // research, deep dives and checks (searches; the fleet can do it)
  panel,       // the forecast panel (several models)
  reasoning,   // writing questions, cross impacts, merging rules
  distil,      // distilling expert rules (several models)
  resolution,  // checking whether questions resolved (searches)
  geocode,     // locating unfamiliar places
};

// Every task in case order.
inline constexpr std::array<ModelTask, 11> kAllModelTasks = {
    ModelTask::reading, ModelTask::triage,     ModelTask::scan,   ModelTask::digest,
    ModelTask::harvest, ModelTask::research,   ModelTask::panel,  ModelTask::reasoning,
    ModelTask::distil,  ModelTask::resolution, ModelTask::geocode};

// "reading", "triage", ...: the task's id, its key in the settings' taskModels.
std::string_view toText(ModelTask task);
// The task whose id is exactly `id` (case-sensitive); none for any other text.
std::optional<ModelTask> modelTaskFromText(std::string_view id);

// Display texts for a host application's settings screens.
std::string_view title(ModelTask task);
std::string_view icon(ModelTask task);  // a system icon name
std::string_view blurb(ModelTask task);
std::string_view automaticText(ModelTask task);  // the automatic choice in words

bool takesMany(ModelTask task);    // panel, distil
bool needsSearch(ModelTask task);  // scan, harvest, research, resolution
bool needsLocal(ModelTask task);   // triage
bool sentrelCan(ModelTask task);   // harvest, research

// The id under which the agent fleet is named in assignments and targets.
inline constexpr std::string_view kSentrel = "sentrel";

// The fleet's webhook address, read afresh at every check ("" when not set up).
using FleetAddress = std::function<std::string()>;

// Where commissioned work of `task` goes: "sentrel", a provider id, or the text of the
// setting autoDeepDiveTarget; none when nothing fits. The fleet counts only for harvest
// and research and only while its address begins with "http".
std::optional<std::string> modelTarget(ProviderRegistry& registry, ModelTask task, const FleetAddress& fleetAddress);

// One line of the summary of who does what.
struct TaskAssignment {
  ModelTask task;
  std::vector<std::string> now;  // display names of who does it now
};

// For every task in case order, who does it now.
std::vector<TaskAssignment> modelAssignments(ProviderRegistry& registry, const FleetAddress& fleetAddress);

// Writes "models.json" (pretty JSON: written_by, updated, tasks, outside_drovi) into
// `exchangeRoot`, replacing the file atomically. False, and nothing created, when nothing
// exists at `exchangeRoot`; false when the write fails. Never throws.
bool writeModelsFile(ProviderRegistry& registry, const FleetAddress& fleetAddress,
                     const std::filesystem::path& exchangeRoot, const Clock& clock = systemClock());

}  // namespace drovi
