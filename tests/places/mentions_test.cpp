// Places, datelines, speakers, organisations and altitudes in text; the name matcher against
// the ICU alternations it stands in for.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drovi/places/name_patterns.h"
#include "drovi/places/places.h"
#include "drovi/platform/text.h"

namespace drovi {
namespace {

using Counts = std::vector<std::pair<std::string, int>>;

Counts counts(std::string_view text) {
  Counts out;
  for (const auto& m : Places::mentions(text)) out.emplace_back(m.place->name, m.count);
  return out;
}

std::string nameOf(const StrategicPlace* place) { return place == nullptr ? "(none)" : place->name; }

TEST(PlaceMentions, Mentions) {
  struct Case {
    const char* text;
    Counts expected;
  } cases[] = {
      {"Tankers left the Strait of Hormuz; Hormuz stays tense", {{"Strait of Hormuz", 2}}},
      {"Hormuzgan", {}},
      {"the Fed raised rates", {{"Federal Reserve", 1}}},
      {"we fed the cat", {}},
      {"federal reserve officials", {{"Federal Reserve", 1}}},
      {"ICC judges", {{"The Hague", 1}}},
      {"icc judges", {}},
      {"the S&P 500 fell", {{"Wall Street", 1}}},
      {"very low Earth orbit", {{"Very low Earth orbit", 1}}},
      {"GOES-East watched the storm", {{"GOES", 2}}},
      {"the AAE-1 cable", {{"AAE-1", 2}}},
      {"Huawei, Huawei and TSMC", {}},
      {"Ships in the ÉLYSÉE and élysée palace", {{"Elysee", 2}}},
      {"Cologne and cologne", {{"Köln", 1}}},
      {"Kyiv, Kyiv, Kyiv and Moscow", {{"Kyiv", 3}, {"Moscow", 1}}},
      {"2Africa7 and X2Africa", {}},
      {"Суэц Suez中", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(counts(c.text), c.expected) << c.text;
}

TEST(PlaceMentions, Origin) {
  struct Case {
    const char* text;
    const char* place;
  } cases[] = {
      {"LONDON (Reuters) — Ministers met", "London"},
      {"London (Reuters) — Ministers met", "(none)"},
      {"KYIV, Ukraine (Reuters) - Drones struck", "Kyiv"},
      {"UNITED NATIONS — The council voted", "United Nations"},
      {"  WASHINGTON – Talks resumed", "Washington"},
      {"Ministers met for a long time in the evening on Tuesday. LONDON (Reuters) — Talks", "(none)"},
      {"ATLANTIS (Reuters) — The Kremlin said on Monday", "Kremlin"},
      {"The Kremlin said on Monday", "Kremlin"},
      {"Kremlin spokesman said", "(none)"},
      {"Kremlin's spokesman said", "Kremlin"},
      {"Kremlin’s envoy warned", "Kremlin"},
      {"Beijing has announced tariffs", "Beijing"},
      {"Beijing saidx nothing", "(none)"},
      {"Huawei said on Friday", "Shenzhen"},
      {"Huawei and TSMC said", "Hsinchu"},
      {"Moscow Kremlin said", "Kremlin"},
      {"XKremlin said", "(none)"},
      {"Paris is lovely", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameOf(Places::origin(c.text)), c.place) << c.text;
}

TEST(PlaceMentions, Organisations) {
  std::vector<std::string> names;
  for (const auto* place : Places::organisations("Huawei, Huawei and TSMC; huawei and the ECB")) {
    names.push_back(place->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Shenzhen", "Shenzhen", "Hsinchu", "Frankfurt"}));
  EXPECT_TRUE(Places::organisations("OPEC+ met; xAIs").size() == 1);
}

TEST(PlaceMentions, AltitudeAndRegime) {
  struct Case {
    const char* text;
    std::optional<double> km;
  } cases[] = {
      {"reached an orbit of 550 km", 550},
      {"an altitude of 300 miles", 300 * 1.609},
      {"a 1,200-km orbit", 1200},
      {"flying 36,000 km above Earth", 36000},
      {"orbit at 50 km", std::nullopt},
      {"height 12 km, apogee 1,500 kilometres", std::nullopt},
      {"ORBITING at 420 KM", 420},
      {"the rocket reached 200 km. Nothing else", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto km = Places::altitude(c.text);
    ASSERT_EQ(km.has_value(), c.km.has_value()) << c.text;
    if (km) {
      EXPECT_NEAR(*km, *c.km, 1e-9) << c.text;
    }
  }
  struct Regime {
    double km;
    const char* place;
  } regimes[] = {{349.9, "Very low Earth orbit"}, {350, "Low Earth orbit"},       {1999, "Low Earth orbit"},
                 {2000, "Medium Earth orbit"},    {35786, "Geostationary orbit"}, {36100, "Highly elliptical orbit"},
                 {200000, "Cislunar space"},      {1500000, "Lagrange point"}};
  for (const auto& r : regimes) EXPECT_EQ(nameOf(Places::regime(r.km)), r.place) << r.km;
}

TEST(PlaceMentions, NamePatternsFollowTheTable) {
  using Places::NamePattern;
  const auto& sensitive = Places::patternNames(NamePattern::placesCaseSensitive);
  for (const char* name : {"Fed", "Cologne", "ICC", "NYSE", "AAE-1", "SJC2", "GOES"}) {
    EXPECT_NE(std::find(sensitive.begin(), sensitive.end(), name), sensitive.end()) << name;
  }
  const auto& insensitive = Places::patternNames(NamePattern::places);
  for (const char* name : {"Strait of Hormuz", "GOES-East", "ALBA-1", "AAE-1 cable", "Köln"}) {
    EXPECT_NE(std::find(insensitive.begin(), insensitive.end(), name), insensitive.end()) << name;
  }
  for (const char* name : {"Huawei", "=Fed", "Fed", "ICC"}) {
    EXPECT_EQ(std::find(insensitive.begin(), insensitive.end(), name), insensitive.end()) << name;
  }
  for (auto pattern :
       {NamePattern::places, NamePattern::placesCaseSensitive, NamePattern::organisations, NamePattern::speakers}) {
    const auto& names = Places::patternNames(pattern);
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_GE(text::characterCount(names[i - 1]), text::characterCount(names[i]));
    }
  }
}

// Texts built from the table's names in mixed case, between letters and digits of other
// scripts, "ß", "İ", combining marks, both dashes and the verbs of speech.
std::vector<std::string> generatedTexts(size_t count) {
  using Places::NamePattern;
  std::mt19937 random(20240305);
  std::vector<std::vector<std::string>> lists;
  for (auto pattern :
       {NamePattern::places, NamePattern::placesCaseSensitive, NamePattern::organisations, NamePattern::speakers}) {
    lists.push_back(Places::patternNames(pattern));
  }
  lists.push_back({"Straße", "STRASSE", "İstanbul", "ISTANBUL", "Stra\u00DFe of Hormuz", "Kremlin\u0301"});
  const std::vector<std::string> pieces = {" ",
                                           " ",
                                           ", ",
                                           ". ",
                                           "; ",
                                           "-",
                                           "\u2013",
                                           "\u2014",
                                           "'",
                                           "\u2019",
                                           "s",
                                           "’s ",
                                           "ß",
                                           "ẞ",
                                           "ss",
                                           "İ",
                                           "ı",
                                           "i\u0307",
                                           "\u0301",
                                           "\u0345",
                                           "\u200D",
                                           "\u00AD",
                                           "Ж",
                                           "中",
                                           "ا",
                                           "٣",
                                           "7",
                                           "x",
                                           "É",
                                           "e\u0301",
                                           "(",
                                           ")",
                                           "\n",
                                           "said",
                                           " said",
                                           " has said",
                                           " says on",
                                           " spokesman said",
                                           "'s envoy warned",
                                           " is weighing",
                                           "saidx",
                                           " plans",
                                           "Kelvin \u212A"};
  const std::vector<std::string> tails = {" said",         " says",  "'s envoy warned", "’s minister said",
                                          "'s said",       "' said", " has said",       " has",
                                          " is preparing", " saidx", " said\u0301",     " said\u200D",
                                          " said7",        " said-", " spokesman said", " agreed"};
  std::vector<std::string> texts;
  for (size_t t = 0; t < count; ++t) {
    std::string text;
    int parts = 2 + static_cast<int>(random() % 12);
    for (int p = 0; p < parts; ++p) {
      if (random() % 2 == 0) {
        const auto& list = lists[random() % lists.size()];
        std::string name = list[random() % list.size()];
        switch (random() % 6) {
          case 0:
          case 4:
          case 5:
            break;
          case 1:
            name = text::uppercased(name);
            break;
          case 2:
            name = text::lowercased(name);
            break;
          default: {
            std::string mixed;
            for (char32_t c : text::toUTF32(name)) {
              std::string one = text::toUTF8(std::u32string(1, c));
              mixed += random() % 2 ? text::uppercased(one) : text::lowercased(one);
            }
            name = mixed;
          }
        }
        text += name;
        if (random() % 3 == 0) text += tails[random() % tails.size()];
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(PlaceMentions, MatcherGivesTheRegularExpressionsMatches) {
  using Places::NamePattern;
  auto texts = generatedTexts(1500);
  texts.push_back("Tankers left the Strait of Hormuz; Hormuz stays tense");
  texts.push_back(std::string("Kremlin\xFF said and \xC3 Hormuz"));
  for (auto pattern :
       {NamePattern::places, NamePattern::placesCaseSensitive, NamePattern::organisations, NamePattern::speakers}) {
    size_t matched = 0;
    for (const auto& text : texts) {
      auto fast = Places::findNames(pattern, text);
      auto reference = Places::findNamesByRegex(pattern, text);
      matched += reference.size();
      ASSERT_EQ(fast, reference) << "pattern " << static_cast<int>(pattern) << " on: " << text;
    }
    // The texts do exercise every pattern.
    EXPECT_GT(matched, 40u) << "pattern " << static_cast<int>(pattern);
  }
}

TEST(PlaceMentions, TablesFirstTouchedFromManyThreads) {
  const std::string text = "KYIV, Ukraine (Reuters) - The Kremlin said the Strait of Hormuz and Hormuz; the Fed";
  std::vector<std::string> results(8);
  std::latch start(8);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        std::string out = nameOf(Places::origin(text)) + "|" + nameOf(Places::lookup("cologne")) + "|" +
                          std::to_string(Places::all().size());
        for (const auto& m : Places::mentions(text)) out += "|" + m.place->name + ":" + std::to_string(m.count);
        for (const auto* place : Places::organisations("TSMC")) out += "|" + place->name;
        results[t] = out;
      });
    }
  }
  EXPECT_EQ(results[0].substr(0, 11), "Kyiv|Köln|");
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_NE(results[0].find("Strait of Hormuz:2"), std::string::npos);
  EXPECT_NE(results[0].find("Federal Reserve:1"), std::string::npos);
}

}  // namespace
}  // namespace drovi
