#pragma once
// The two dossier sections of the expert modules.
//
// The module section: readings computed from data on file for the instruments the question
// names (technicals, volume, futures positioning), the smart-money and crowded-positioning
// readings when the question is about finance, the prediction-market line, the field
// modules' readings, the nearest rules of the modules that bear on the question, and the AI
// developments lens when the question does not mention AI. The canon section: the nearest
// principles of the three canon modules (2 + 2 + 3), whatever the question.
//
// Both append the id of every rule they show to `used`, in the order shown, and give the
// empty text when they have nothing to show. Neither throws (a database error drops the
// lines it would have given); both read afresh on every call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/store_cache.h"
#include "drovi/modules/readings_seam.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;
struct ExpertModule;

std::string moduleSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                          std::vector<std::int64_t>& used, const ModuleReadings& readings = standardReadings());
std::string canonSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                         std::vector<std::int64_t>& used);

// The line of one rule under the rules heading: "- [Title; evidence; N source(s)] When ...:
// .... Fails when ....", each clause with its trailing full stop dropped and its first
// letter lower-cased.
std::string ruleLine(const ExpertModule& module, const ExpertRule& rule);

}  // namespace drovi
