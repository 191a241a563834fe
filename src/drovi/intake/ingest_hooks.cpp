#include "drovi/intake/ingest_hooks.h"

namespace drovi {

namespace FuturesPositioning {

const std::vector<FuturesMarket>& markets() {
  static const std::vector<FuturesMarket> list = {
      {"13874A", "S&P 500 futures", "^GSPC"},
      {"209742", "Nasdaq 100 futures", ""},
      {"1170E1", "VIX futures", "^VIX"},
      {"043602", "10-year Treasury futures", "^TNX"},
      {"042601", "2-year Treasury futures", ""},
      {"098662", "US dollar index futures", "DX-Y.NYB"},
      {"099741", "Euro futures", "EURUSD=X"},
      {"097741", "Yen futures", "JPY=X"},
      {"096742", "Sterling futures", ""},
      {"088691", "Gold futures", "GC=F"},
      {"084691", "Silver futures", ""},
      {"085692", "Copper futures", "HG=F"},
      {"067651", "WTI crude futures", "CL=F"},
      {"023651", "Natural gas futures", "NG=F"},
      {"001602", "Wheat futures", "ZW=F"},
      {"002602", "Corn futures", ""},
      {"133741", "Bitcoin futures", "BTC-USD"},
  };
  return list;
}

std::vector<PositionRow> fetch(const std::string&, const std::string&, int) { return {}; }

}  // namespace FuturesPositioning

namespace FundFilings {

const std::vector<FundManager>& managers() {
  static const std::vector<FundManager> list = {
      {"0001067983", "Alder Holdings"},           {"0001350694", "Bridgewater Associates"},
      {"0001037389", "Renaissance Technologies"}, {"0001423053", "Citadel Advisors"},
      {"0001336528", "Birchway Capital"},         {"0001029160", "Cedarline Capital"},
      {"0001536411", "Hollinvale Family Office"}, {"0001656456", "Appaloosa"},
      {"0001649339", "Scion Asset Management"},   {"0001167483", "Tiger Global"},
  };
  return list;
}

std::vector<PositionRow> fetch(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace FundFilings

namespace hooks {

std::int64_t ingestHarvest(Engine&) { return 0; }
std::int64_t settleLeads(Engine&) { return 0; }
std::int64_t refreshYahoo(Engine&) { return 0; }
std::int64_t refreshReferenceCases(Engine&) { return 0; }
std::int64_t collectResponses(Engine&) { return 0; }
std::int64_t settleHarvestRequests(Engine&) { return 0; }

}  // namespace hooks

}  // namespace drovi
