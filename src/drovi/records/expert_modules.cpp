// The compiled-in catalogue of the ten expert modules.
#include "drovi/records/expert_modules.h"

namespace drovi::Modules {

namespace {

std::vector<ExpertModule> build() {
  return {
      {
          .id = "prediction-markets",
          .title = "Prediction markets",
          .charter =
              "How to read prices on commercial venues (Polymarket, Kalshi) and open ones (Manifold, Metaculus): what "
              "a price does and does not say about probability, and when it is wrong in a known direction.",
          .topics =
              {
                  "Favourite–longshot bias and prices near 0 or 1",
                  "Liquidity, volume and how far a thin market can be trusted",
                  "Resolution rules, ambiguity and settlement risk",
                  "Differences between venues, fees and who trades there",
                  "Time to deadline and how prices decay",
                  "Play-money and reputation markets versus real-money markets",
                  "Manipulation, wash trading and motivated money",
                  "Combining a market price with model forecasts",
              },
      },
      {
          .id = "smart-money",
          .title = "Smart money",
          .charter =
              "What informed and constrained capital reveals by its positioning: bond and credit markets, futures "
              "positioning, insiders, central-bank and sovereign flows, and when 'smart money' is a myth.",
          .topics =
              {
                  "Yield curve and what bond markets price ahead of others",
                  "Credit spreads and funding stress",
                  "Futures positioning: commercials versus speculators",
                  "Corporate insiders and buybacks",
                  "Central-bank reserves, gold and sovereign wealth flows",
                  "Options markets, skew and implied volatility",
                  "Cross-asset confirmation and divergence",
                  "When positioning is a contrary indicator",
                  "Who is trading and how large: identifying institutional size in filings, block trades and dark "
                  "pools",
                  "Reading 13F, COT, ETF-flow and fund-flow data: what each reveals, its lag and its blind spots",
                  "Telling informed institutional flow from forced, hedging and index-driven flow",
              },
          .principles =
              {
                  "Knowing who is trading and how large their trades are is one of the very few real forward guides, "
                  "positive or negative. Give most weight to evidence of the identity and size of institutional "
                  "positions, "
                  "and be exact about how each data source reveals them and how late.",
              },
      },
      {
          .id = "technical-analysis",
          .title = "Technical analysis",
          .charter =
              "What price and volume behaviour says about trend, momentum, exhaustion and regime, with honest grading "
              "of which techniques have evidence behind them and which are folklore.",
          .topics =
              {
                  "Trend following and moving averages",
                  "Momentum and mean reversion across horizons",
                  "Support, resistance and breakouts",
                  "Volatility regimes and volatility clustering",
                  "Volume, breadth and participation",
                  "Relative strength between assets",
                  "Chart patterns and what testing says about them",
                  "Seasonality and calendar effects",
                  "Self-fulfilling levels: which signals work because many traders watch them, and when crowding "
                  "breaks them",
              },
          .principles =
              {
                  "Technical analysis is effective largely because so many participants share the same expectations "
                  "and "
                  "habits: a level or signal matters when enough traders act on it. Judge each technique by how widely "
                  "it "
                  "is watched and acted on, and note when wide use strengthens it and when crowding destroys it.",
              },
      },
      {
          .id = "luxury",
          .title = "Ultra-luxury and collectibles",
          .charter =
              "What the markets for the rarest things say about wealth, confidence and liquidity at the top: classic "
              "and collector cars, watches, prime and trophy homes, art, wine, jewellery and antiques. These markets "
              "are thin, opaque and slow, and they turn for their own reasons.",
          .topics =
              {
                  "Auction results: sell-through rates, estimates and guarantees as a gauge of confidence",
                  "Collector cars: marques, provenance, originality and how values cycle",
                  "Watches: secondary-market premiums, brand hierarchy and the 2022 reversal",
                  "Art: blue-chip versus emerging, guarantees, private sales and financing against art",
                  "Prime and trophy property: buyers, currencies, taxes and safe-haven demand",
                  "Wine, whisky, jewellery and other hard luxury as stores of value",
                  "Luxury goods makers as a read on high-end demand, by region",
                  "Who the buyers are: new wealth, old wealth, regional shifts and generational taste",
                  "Liquidity, fees, fakes and why quoted prices overstate what can be realised",
                  "Luxury as a leading or lagging indicator of financial conditions",
              },
          .keywords =
              {
                  "luxury",  "auction",   "collector",      "classic car",   "ferrari",  "watch",
                  "rolex",   "patek",     "art market",     "sotheby",       "christie", "antique",
                  "vintage", "trophy",    "prime property", "wine",          "jewel",    "lvmh",
                  "hermes",  "richemont", "billionaire",    "ultra-wealthy",
              },
          .proxies =
              {
                  {"RACE", "Ferrari"},
                  {"LVMUY", "LVMH"},
                  {"HESAY", "Hermès"},
                  {"CFRUY", "Richemont"},
              },
      },
      {
          .id = "distress",
          .title = "Bankruptcy, default and delinquency",
          .charter =
              "How credit goes bad and what it signals: missed payments, charge-offs, defaults, bankruptcies and "
              "foreclosures, for households, companies and governments, and how early each shows strain that prices "
              "have not yet reflected.",
          .topics =
              {
                  "Consumer delinquency by loan type: cards, autos, student loans, and which turns first",
                  "Corporate defaults: the default cycle, maturity walls, covenants and distressed exchanges",
                  "Bankruptcy filings: Chapter 7 against Chapter 11, small business and large, and seasonal patterns",
                  "Mortgage delinquency and foreclosure: the pipeline from missed payment to sale, and what delays it",
                  "Commercial property loans: offices, extend-and-pretend, and regional-bank exposure",
                  "Private credit and leveraged loans: where stress hides when it is not marked to market",
                  "Sovereign and municipal distress: warning signs and restructuring",
                  "Lender behaviour: tightening standards, forbearance and how it distorts the data",
                  "What distress data leads, what it lags, and false alarms",
                  "Contagion: how a default in one place becomes a credit squeeze in another",
              },
          .keywords =
              {
                  "bankrupt",
                  "default",
                  "foreclos",
                  "delinquen",
                  "insolven",
                  "chapter 11",
                  "chapter 7",
                  "distress",
                  "charge-off",
                  "restructur",
                  "credit crunch",
                  "non-performing",
                  "arrears",
                  "repossess",
                  "missed payment",
              },
          .proxies =
              {
                  {"HYG", "High-yield bonds"},
                  {"BKLN", "Leveraged loans"},
                  {"KRE", "Regional banks"},
                  {"LQD", "Investment-grade bonds"},
              },
      },
      {
          .id = "property",
          .title = "Property",
          .charter =
              "Residential and commercial property as the largest store of wealth and the largest pool of debt: what "
              "moves prices, volumes, rents and construction, how it differs by country, and how property transmits to "
              "banks, spending and politics.",
          .topics =
              {
                  "Mortgage rates, affordability and the lock-in of existing owners",
                  "Volume leads price: sales, listings, months of supply and time on market",
                  "Housebuilders and construction as leading indicators",
                  "Rents, vacancy and the gap between asking and achieved",
                  "Commercial property by type: offices, logistics, retail, data centres",
                  "Property cycles: their length, and how they have ended",
                  "Property and the banks: loan-to-value, refinancing walls and forced selling",
                  "China, the United Kingdom, the United States and Europe: how the mechanics differ",
                  "Policy: planning, taxes, rent controls and central banks",
                  "Demographics, migration and household formation",
              },
          .keywords =
              {
                  "property",
                  "housing",
                  "house price",
                  "home price",
                  "real estate",
                  "mortgage",
                  "rent",
                  "landlord",
                  "homebuild",
                  "construction",
                  "reit",
                  "commercial property",
                  "office vacancy",
                  "evergrande",
                  "home sales",
              },
          .proxies =
              {
                  {"VNQ", "Listed property (REITs)"},
                  {"ITB", "Housebuilders"},
                  {"XLRE", "Real estate sector"},
                  {"XHB", "Homebuilders and suppliers"},
              },
      },
      {
          .id = "ai",
          .title = "AI developments",
          .charter =
              "Artificial intelligence as a force acting on every other forecast: what the systems can do and how fast "
              "that is changing, who controls them and the intrigue among labs, states and investors, and the "
              "second-order effects on markets, work, conflict, information and belief.",
          .topics =
              {
                  "Frontier capability: what has shipped, what has only been demonstrated, and how past timelines held "
                  "up",
                  "Compute, chips and the supply chain: who builds what, and where the bottlenecks are",
                  "Power, data centres and capital spending",
                  "The labs: governance, ownership, talent moves, leaks and disputes",
                  "States and AI: export controls, national programmes and military use",
                  "Regulation, liability and safety incidents",
                  "Diffusion into work: productivity, jobs, and which sectors move first",
                  "Markets: concentration of AI spending, valuations and the capital cycle",
                  "Information, persuasion and synthetic media",
                  "Cyber and biological security",
                  "Second-order effects on other forecasts: money, conflict, energy, politics and belief",
              },
          .principles =
              {
                  "Developments in AI bear on every other projection. Of any forecast, ask what changes if AI "
                  "capability "
                  "or adoption moves faster or slower than it assumes.",
                  "The intrigue is evidence: who controls the labs, who is leaving, and which state or investor each "
                  "is "
                  "aligned with often leads the technical news.",
              },
          .keywords =
              {
                  "artificial intelligence",
                  " ai ",
                  "a.i.",
                  "machine learning",
                  "language model",
                  "llm",
                  "openai",
                  "anthropic",
                  "deepmind",
                  "xai",
                  "nvidia",
                  "gpu",
                  "semiconductor",
                  "chip export",
                  "data centre",
                  "data center",
                  "agi",
                  "superintelligence",
                  "compute",
                  "chatbot",
                  "autonomous weapon",
                  "deepfake",
                  "synthetic media",
              },
          .proxies =
              {
                  {"NVDA", "Nvidia"},
                  {"SMH", "Semiconductors"},
                  {"MSFT", "Microsoft"},
                  {"TSM", "TSMC"},
                  {"XLU", "Utilities (power demand)"},
              },
          .crossCutting = true,
      },
      {
          .id = "strategy",
          .title = "Strategy and statecraft",
          .charter =
              "The lasting logic of conflict, power and bargaining between states, factions and rivals, as written by "
              "its great theorists and practitioners: why contests start, widen, stall and end, and what the strong "
              "and the weak each tend to do.",
          .topics =
              {
                  "Thucydides: fear, honour and interest, and the rising power",
                  "Sun Tzu: deception, position and winning without fighting",
                  "Clausewitz: war as the continuation of policy, friction, fog and the culminating point",
                  "Machiavelli: power, reform, fortune and virtue",
                  "Kautilya: the Arthashastra and the circle of states",
                  "Schelling: commitment, credibility, coercion and focal points",
                  "Escalation and de-escalation ladders",
                  "Boyd, Liddell Hart and Luttwak: tempo, the indirect approach and the way success turns into its "
                  "opposite",
                  "Balance of power and alliance formation",
                  "Bargaining theory of war: information and commitment problems",
                  "Regime survival and the logic of political coalitions",
                  "Ibn Khaldun, Sima Qian and their successors: cycles of rise and decline",
              },
          .principles =
              {
                  "Weigh what parties do over what they say, and what they cannot easily undo over what they can.",
                  "Every principle here has a condition under which it fails; name the condition before applying the "
                  "principle.",
              },
          .canon = true,
      },
      {
          .id = "psychology",
          .title = "Human psychology",
          .charter =
              "How people, leaders and crowds actually judge, decide and behave under risk, fear, loss and group "
              "pressure, as found by the classic observers of human nature and by experimental psychology.",
          .topics =
              {
                  "Prospect theory: loss aversion and reference points",
                  "Heuristics and biases: availability, anchoring, overconfidence and the planning fallacy",
                  "Crowds, manias and mass movements: Le Bon, Mackay and Hoffer",
                  "Cognitive dissonance, commitment and sunk costs",
                  "Influence: social proof, reciprocity, authority and scarcity",
                  "Honour, status and humiliation",
                  "Leaders under stress: groupthink, analogies and misperception",
                  "Identity, tribalism and the in-group",
                  "Reflexivity: beliefs that change the facts",
                  "Incentives and the psychology of misjudgement",
              },
          .principles =
              {
                  "Prefer findings that have replicated; mark the rest contested.",
                  "Human factors bend outcomes most when stakes are high, information is poor and time is short.",
              },
          .canon = true,
      },
      {
          .id = "reasoning",
          .title = "Reasoning and probability",
          .charter =
              "The mathematics and logic of judging under uncertainty: base rates, Bayesian updating, regression, "
              "tails, conjunctions, games, ruin and calibration. The rules every forecast should pass, whatever its "
              "subject.",
          .topics =
              {
                  "Base rates and reference classes",
                  "Bayesian updating and the weight of evidence",
                  "Regression to the mean",
                  "Falsification and analysis of competing hypotheses",
                  "Parsimony, conspiracy and error",
                  "Induction and the limits of precedent",
                  "Fat tails, black swans and the Lindy effect",
                  "Conjunctions, disjunctions and time windows",
                  "Game theory: equilibrium, repeated games and commitment",
                  "Ruin, convexity and the Kelly criterion",
                  "Selection effects, survivorship and Goodhart's law",
                  "Calibration and the aggregation of judgement",
              },
          .principles =
              {
                  "These rules apply to every forecast. Check the number against them before giving it.",
              },
          .canon = true,
      },
  };
}

}  // namespace

const std::vector<ExpertModule>& all() {
  static const std::vector<ExpertModule> modules = build();
  return modules;
}

const ExpertModule* module(std::string_view id) {
  for (const ExpertModule& candidate : all()) {
    if (candidate.id == id) return &candidate;
  }
  return nullptr;
}

}  // namespace drovi::Modules
