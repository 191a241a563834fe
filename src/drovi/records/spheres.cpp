/*
 * Holds the fixed table of topic spheres and turns a sphere id into a title for display. The title
 * lookup searches the table first and builds a title from the id itself only when no row matches,
 * so an id outside the table still gets a readable name. The table is the only state and does not
 * change once built.
 */
#include "drovi/records/spheres.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "drovi/platform/text.h"

namespace drovi {

// The local static is built on the first call, which C++ makes safe between threads, and lives
// until the program ends, so callers may keep the reference.
const std::vector<Sphere>& Spheres::all() {
  static const std::vector<Sphere> spheres = {
      {"geopolitics", "Geopolitics",
       "relations between states: alliances, summits, territorial disputes, sanctions, diplomatic breaks"},
      {"conflict", "Conflict",
       "armed conflict and its preparation: strikes, mobilisation, ceasefires, arms transfers, nuclear signalling"},
      {"politics", "Politics",
       "power inside states: elections, coalitions, successions, coups, court rulings, emergency powers"},
      {"monetary", "Money and currency",
       "central banks, interest rates, reserve currencies, gold, capital controls, sovereign debt and default, "
       "digital currencies"},
      {"markets", "Markets", "equities, bonds, credit, volatility, bank stress, fund failures, unusual flows"},
      {"business", "Business",
       "corporate power: mergers, bankruptcies, antitrust, supply chains, the business cycle, labour disputes"},
      {"energy", "Energy and commodities",
       "oil, gas, grain, metals and shipping: supply cuts, chokepoints, cartels, harvests, price spikes"},
      {"technology", "Technology",
       "artificial intelligence, semiconductors, cyber attacks, space, biotechnology and the rules being written "
       "for them"},
      {"society", "Society", "protest, strikes, migration, crime, public health, demographic shifts, public mood"},
      {"power", "Power structures",
       "bodies above or beside governments: the BIS, IMF, BRICS, G7, WEF, Bilderberg, central-bank forums, "
       "sovereign funds, large asset managers, intelligence alliances, and where their aims collide"},
      {"belief", "Belief and ideology",
       "religious bodies, ideological movements, secretive or esoteric orders, and widely held beliefs about "
       "hidden power, reported as what people believe and do, with sources"},
      {"environment", "Environment",
       "climate extremes, harvest failures, water, disasters and disease outbreaks with political or economic "
       "effect"},
  };
  return spheres;
}

// The match is exact: "monetary" gives "Money and currency", while "MONETARY" misses the table and
// is title-cased to "Monetary".
std::string Spheres::title(std::string_view id) {
  for (const Sphere& sphere : all()) {
    if (sphere.id == id) return sphere.title;
  }
  if (id.empty()) return "Unfiled";
  // Repaired first, since the id may be any bytes and the conversion below reads it as UTF-8.
  const std::string valid = text::repairUTF8(id);
  // toTitle changes this string in place. The root locale keeps the result the same on every
  // machine; a Turkish default locale, for one, would raise "i" to a dotted capital.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
  // A null break iterator means ICU's word breaks.
  unicode.toTitle(nullptr, icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace drovi
