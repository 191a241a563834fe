#pragma once
// Live scans: what is happening now about a focus (one of the twelve spheres, or free text)
// stored as pending signals of kind "scan" for the extraction to read.
//
// Two ways to scan. The search scan asks the configured search services (news_search.h)
// with queries made from the sphere and the open questions nearest it, groups the results
// into stories (story_cluster.h) and has the digest model write the best up; without a
// writer, or when it fails or gives nothing usable, the stories go in as headline signals.
// When no service finds anything it hands over to the model scan, in which one model with
// its own search tools reports current stories.
//
// Thread safety: callable from any thread; a scan holds no lock of its own and makes at
// most one model call. Two scans may race to store one story: the signal table keeps one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/intake/search.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/question.h"
#include "drovi/records/spheres.h"

namespace drovi {

class Engine;

// One live scan; returns the number of signals new to the database. Without `provider`,
// with a sphere and the setting scanMethod not "model", the search scan of the sphere;
// otherwise the model scan of `focus` (unchanged, also when a sphere is given). Errors of
// either pass through.
std::int64_t scan(Engine& engine, const std::string& focus, std::int64_t count, const std::optional<Sphere>& sphere,
                  const std::optional<ProviderConfig>& provider = std::nullopt, const SearchContext& context = {});

// The model scan: `provider` (whatever its capabilities), else the scan task's provider,
// else LLMError notConfigured "A live scan needs a provider with search tools. Add a Grok,
// Claude or Gemini key in Settings.". Logs "Live scan with NAME (MODEL), searching the web"
// and " and X" or " (no X search)"; sends Prompts::scan to the provider's bulk model; each
// answered story with a non-empty "title" becomes a signal "scan://DAY/SLUG" of source
// "NAME live scan", its body the summary, " Reaction on X: " or " Reaction: " and the
// reaction, " Source: " and an "http" address; stores them in one transaction and logs
// "Live scan returned N stories, M new". Call errors pass through, nothing stored.
std::int64_t modelScan(Engine& engine, const std::string& focus, std::int64_t count,
                       const std::optional<ProviderConfig>& provider = std::nullopt);

// The search scan of a sphere over the last 48 hours (patient for GDELT), keeping at most
// `count` stories; fails with LLMError notConfigured "No search service answered, and no
// model with search is ready." when nothing was found and no scan provider is ready.
std::int64_t searchScan(Engine& engine, const Sphere& sphere, std::int64_t count, const SearchContext& context = {});

// The search texts of a sphere: "TITLE PHRASE" (title lower-cased) for the first three
// phrases of the focus after its last colon, then for each of the first two questions its
// story words of at least 4 characters, longest first, the first five joined, when at least
// two; the first `limit` of them.
std::vector<std::string> scanQueries(const Sphere& sphere, const std::vector<Question>& questions, std::int64_t limit);

// One GDELT query for the sphere: its focus phrases longer than 3 characters (the first six,
// quoted when they hold a space) as "(A OR B ...)", one phrase alone, or with none the title
// lower-cased.
std::string gdeltQuery(const Sphere& sphere);

// Who does live scans, one line: with scanMethod not "model" and a usable search service,
// its label, ", written up by " and the digest provider's name or "no model (headlines
// only)"; otherwise the scan task's provider's name; none when no scan could run.
std::optional<std::string> scanner(Engine& engine);

}  // namespace drovi
