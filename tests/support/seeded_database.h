#pragma once
// Databases in the state a first start leaves them, made once and then copied for each test.
//
// A first start creates the schema, writes the seed graph and (for the program) embeds it,
// which under the sanitizers costs more than most tests' own work. Each function below makes
// its template the first time it is asked for and hands every caller a copy of that file.
//
// Templates live in the test run cache (support/run_cache.h), shared by the test processes
// of one CTest run and made once per run, under names that include what makes them (the
// program's file, the environment), so a program rebuilt during a run never gets a template
// of its older self.
//
// A copy is exactly the file the start left: its write-ahead log checkpointed into it, its
// owner-only permissions kept. Making a template fails loudly when a copy could not stand in
// for the start: when the start failed, left any other file in its folder, or wrote the path
// of its folder into the database. Tests of the first start itself (creating, migrating,
// seeding, preparing a new database) do not use these.

#include <filesystem>
#include <functional>
#include <string>

#include "support/cli_runner.h"

namespace drovi::test {

// Makes a template database in the empty folder it is given and returns the database's path.
using TemplateMaker = std::function<std::filesystem::path(const std::filesystem::path& folder)>;

// Copies to `path` (making its folders, replacing what is there) the template named `name`
// for `key`, made with `make` when this run has none yet. Throws std::runtime_error when the
// template cannot be made (whatever `make` throws, or a copy could not stand in for it).
void copyTemplateDatabase(const std::string& name, const std::string& key, const TemplateMaker& make,
                          const std::filesystem::path& path);

// The environment of a CLI sandbox whose folders lie under `root`.
using SandboxOptions = std::function<CliOptions(const std::filesystem::path& root)>;

// Copies to `path` (making its folders, replacing what is there) the database that the
// program at DROVI_CLI_PATH leaves after its first run, "stats --db ROOT/work/test.sqlite",
// with the environment `sandbox(ROOT)` of a fresh sandbox ROOT. Throws std::runtime_error
// when the template cannot be made.
void copyFirstRunDatabase(const std::filesystem::path& path, const SandboxOptions& sandbox);

// Copies to `path` (making its folders, replacing what is there) the database that
// constructing an Engine on a new file leaves: migrated, marked and seeded by this program's
// own library. Throws std::runtime_error when the template cannot be made.
void copyNewEngineDatabase(const std::filesystem::path& path);

}  // namespace drovi::test
