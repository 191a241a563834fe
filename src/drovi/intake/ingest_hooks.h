#pragma once
// The steps of the ingest cycle and of the positioning refresh that other subsystems own,
// gathered in one place. Each hook here does the least its step needs until the owning code
// exists; when that code lands, the hook's body in ingest_hooks.cpp calls it instead. No
// other file of the intake knows which of them are still stand-ins.
//
// Every hook is called on the caller's thread and never throws, except the two fetchers of
// positioning data, which throw what their service's request throws.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/records/usage.h"

namespace drovi {

class Engine;

// One futures market followed: the exchange's contract code, the name its rows carry as
// asset, and the tape symbol of the same market ("" when the tape has none).
struct FuturesMarket {
  std::string code;
  std::string name;
  std::string symbol;
};

// One fund manager followed: the filer number and the name its rows carry as holder.
struct FundManager {
  std::string cik;
  std::string name;
};

namespace FuturesPositioning {
// The seventeen futures markets, in their fixed order.
const std::vector<FuturesMarket>& markets();
// The newest `weeks` weekly reports of one market as rows of kind "cot". Stand-in: no rows.
std::vector<PositionRow> fetch(const std::string& code, const std::string& name, int weeks);
}  // namespace FuturesPositioning

namespace FundFilings {
// The ten fund managers, in their fixed order.
const std::vector<FundManager>& managers();
// One manager's newest holdings as rows of kind "13f"; `contact` rides in the requests.
// Stand-in: no rows.
std::vector<PositionRow> fetch(const std::string& cik, const std::string& name, const std::string& contact);
}  // namespace FundFilings

namespace hooks {

// Step 9 of the ingest cycle.
// New items read from the harvest folder. Stand-in: 0.
std::int64_t ingestHarvest(Engine& engine);
// Leads settled against the graph. Stand-in: 0.
std::int64_t settleLeads(Engine& engine);

// Step 10: the two finance headline feeds of the chart service. Stand-in: 0.
std::int64_t refreshYahoo(Engine& engine);

// Step 12: reference cases refreshed. Stand-in: 0.
std::int64_t refreshReferenceCases(Engine& engine);

// Step 13: answers collected from commissioned agents, and harvest requests settled.
// Stand-ins: 0.
std::int64_t collectResponses(Engine& engine);
std::int64_t settleHarvestRequests(Engine& engine);

}  // namespace hooks

}  // namespace drovi
