// Outlet classes: the class and host of a signal from its kind, address and body markers,
// the host sets, and the names of the classes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/findings/source_lean.h"

namespace drovi {
namespace {

// One signal and what is expected of it. `name` labels a failure, and `host` is empty where no
// outlet address can be read, which may happen even when the kind or a marker settles the class.
struct LeanCase {
  const char* name;
  const char* kind;
  const char* url;
  const char* body;
  Lean lean;
  std::optional<std::string> host;
};

const std::vector<LeanCase>& leanCases() {
  // The groups follow the order of the decision: an outlet marker first, then the kind, then the
  // host of the address or of the source marker. With "Outlet: alternative" and a reuters.com
  // source the class is Alternative while the host is still reuters.com. If the last source marker
  // holds no address, an earlier one is not used instead, and the class is Unknown.
  static const std::vector<LeanCase> cases = {
      // The markers of the harvest reader: the outlet marker decides, the host comes from the
      // source marker all the same.
      {"outlet marker before a mainstream source", "harvest", "harvest://energy/run.json#1",
       "Pipeline flows fell. Outlet: alternative. Source: https://www.reuters.com/markets/x", Lean::Alternative,
       "reuters.com"},
      {"outlet marker in capitals", "harvest", "harvest://a.md",
       "Text. Outlet: MAINSTREAM. Source: https://example.org/a", Lean::Mainstream, "example.org"},
      {"outlet marker before the market kind", "market", "market:BZ=F", "Brent up. Outlet: mainstream.",
       Lean::Mainstream, std::nullopt},
      {"other outlet words are ignored", "rss", "https://www.reuters.com/a", "Outlet: independent.", Lean::Mainstream,
       "reuters.com"},
      {"the last outlet marker counts", "harvest", "", "Quoted Outlet: alternative. then Outlet: mainstream.",
       Lean::Mainstream, std::nullopt},
      // The kind goes before the host.
      {"community kind with an official address", "community", "https://www.imf.org/en/News", "", Lean::Community,
       "imf.org"},
      {"market kind without address", "market", "market:GC=F", "", Lean::Official, std::nullopt},
      {"community kind without address", "community", "reddit-post-7", "", Lean::Community, std::nullopt},
      {"no address, no marker", "rss", "ministry:statement-7", "A statement.", Lean::Unknown, std::nullopt},
      {"kind compares are case-sensitive", "Market", "", "", Lean::Unknown, std::nullopt},
      // The source marker in the body.
      {"source marker of a live scan", "scan", "scan://energy/3",
       "Refinery outage.\nSource: https://www.ft.com/content/9", Lean::Mainstream, "ft.com"},
      {"two source markers: the last counts", "harvest", "harvest://a.json#2",
       "Says Source: https://www.bbc.co.uk/news/1 was wrong. Source: https://www.zerohedge.com/p", Lean::Alternative,
       "zerohedge.com"},
      {"last source marker names a file", "harvest", "harvest://a.json#3",
       "Source: https://www.reuters.com/a then Source: notes.md", Lean::Unknown, std::nullopt},
      {"blanks after the source marker", "harvest", "", "Text. Source:   https://apnews.com/article/1  more",
       Lean::Mainstream, "apnews.com"},
      {"source marker needs its blank", "harvest", "", "Source:https://apnews.com/article/1", Lean::Unknown,
       std::nullopt},
      {"an http address goes before the marker", "rss", "https://www.nature.com/articles/1",
       "Source: https://www.zerohedge.com/p", Lean::Mainstream, "nature.com"},
      // Hosts: case, "www.", sub-domains, unlisted government suffixes.
      {"capitals and www", "rss", "https://WWW.Reuters.COM/world", "", Lean::Mainstream, "reuters.com"},
      {"www dropped once", "rss", "https://www.www.example.org/", "", Lean::Other, "www.example.org"},
      {"a scheme in capitals is no address", "rss", "HTTPS://www.reuters.com/", "", Lean::Unknown, std::nullopt},
      {"an address with a space gives no host", "rss", "https://www.reuters.com/a b", "", Lean::Unknown, std::nullopt},
      {"a space, but the kind decides", "community", "https://www.reuters.com/a b", "", Lean::Community, std::nullopt},
      {"one slash gives no host", "rss", "http:/reuters.com/a", "", Lean::Unknown, std::nullopt},
      {"port and user", "rss", "https://user@www.bbc.com:443/news", "", Lean::Mainstream, "bbc.com"},
      {"sub-domain of a listed host", "rss", "https://uk.reuters.com/a", "", Lean::Mainstream, "uk.reuters.com"},
      {"deeper sub-domain", "rss", "https://a.b.community.openai.com/t/1", "", Lean::Community,
       "a.b.community.openai.com"},
      {"a newsletter on the listed platform", "rss", "https://someone.substack.com/p/1", "", Lean::Alternative,
       "someone.substack.com"},
      {"the platform's listed newsletter", "rss", "https://seymourhersh.substack.com/p/1", "", Lean::Alternative,
       "seymourhersh.substack.com"},
      {"community set before the others", "rss", "https://old.reddit.com/r/x", "", Lean::Community, "old.reddit.com"},
      {"unlisted .gov", "rss", "https://www.cia.gov/a", "", Lean::Official, "cia.gov"},
      {"unlisted .gov.uk", "rss", "https://www.mod.gov.uk/a", "", Lean::Official, "mod.gov.uk"},
      {"unlisted .mil", "rss", "https://www.army.mil/a", "", Lean::Official, "army.mil"},
      {"unlisted .int", "rss", "https://www.esa.int/a", "", Lean::Official, "esa.int"},
      {"unlisted .europa.eu", "rss", "https://eeas.europa.eu/a", "", Lean::Official, "eeas.europa.eu"},
      {"listed official", "rss", "https://www.federalreserve.gov/newsevents", "", Lean::Official, "federalreserve.gov"},
      // Hosts that only look like listed ones.
      {"a listed name inside a label", "rss", "https://notreuters.com/a", "", Lean::Other, "notreuters.com"},
      {"a listed host as a sub-domain elsewhere", "rss", "https://reuters.com.example.net/a", "", Lean::Other,
       "reuters.com.example.net"},
      {"an unknown outlet", "rss", "https://example.org/a", "", Lean::Other, "example.org"},
  };
  // The table is a function-local static, built on the first call, so the reference stays valid
  // for the rest of the run.
  return cases;
}

TEST(SourceLeanTest, ClassifiesSignals) {
  for (const LeanCase& c : leanCases()) {
    SCOPED_TRACE(c.name);
    const OutletClass outlet = SourceLean::classify(c.kind, c.url, c.body);
    // Compares the raw names, so a failure shows words such as "mainstream" and not enum values.
    EXPECT_EQ(rawValue(outlet.lean), rawValue(c.lean));
    EXPECT_EQ(outlet.host, c.host);
  }
}

// The caller owns the buffer and may pass it again for the next signal. A signal without a host
// has to empty it, or the host of the previous one would seem to belong to it.
TEST(SourceLeanTest, ClassifyIntoReusesItsBufferAndClearsIt) {
  std::string host = "left over";
  EXPECT_EQ(SourceLean::classifyInto("rss", "https://www.cnn.com/a", "", host), Lean::Mainstream);
  EXPECT_EQ(host, "cnn.com");
  EXPECT_EQ(SourceLean::classifyInto("rss", "no address", "", host), Lean::Unknown);
  // Here an empty string means that there is no host, where classify returns an empty optional.
  EXPECT_EQ(host, "");
}

TEST(SourceLeanTest, ReadsHostsOfAddressesOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.Example.org/path?q=1#f", "example.org"},
      {"http://example.org", "example.org"},
      {"https://[2001:db8::1]:8080/x", "2001:db8::1"},
      {"https://example.org/%C3%A9t%C3%A9", "example.org"},
      {"https://example.org/\xC3\xA9t\xC3\xA9", "example.org"},  // a path in plain UTF-8
      {"https://example.org/%zz", std::nullopt},                 // a broken escape
      {"https://exa mple.org/", std::nullopt},
      {"https://example.org/<b>", std::nullopt},
      {"ftp://example.org/a", std::nullopt},
      {"httpx://example.org/a", "example.org"},  // the scheme only needs to begin with "http"
      {"https://", std::nullopt},
      {"https://www./", std::nullopt},
      {"https://example.org:80a/", std::nullopt},
      {"example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, host] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(SourceLean::host(address), host);
  }
}

TEST(SourceLeanTest, FindsTheOutletAddress) {
  // An http address of the signal itself goes before any marker in the body.
  EXPECT_EQ(SourceLean::link("https://a.org/1", "Source: https://b.org/2"), "https://a.org/1");
  EXPECT_EQ(SourceLean::link("harvest://x", "a Source: https://b.org/2 Source: https://c.org/3 tail"),
            "https://c.org/3");
  EXPECT_EQ(SourceLean::link("", "Source: "), std::nullopt);
  // The address after a marker has to be a web address too; ftp is not accepted.
  EXPECT_EQ(SourceLean::link("", "Source: ftp://c.org/3"), std::nullopt);
  EXPECT_EQ(SourceLean::link("", "no marker"), std::nullopt);
  EXPECT_EQ(SourceLean::link("", ""), std::nullopt);
}

// A host matches if it, or what remains after dropping labels from its front, is in the set:
// x.y.reuters.com matches through reuters.com. Whole labels are compared, which is why
// notreuters.com does not match.
TEST(SourceLeanTest, MatchesHostsAndTheirParentDomains) {
  const SourceLean::HostSet set = {"reuters.com", "gov.uk", "a.b.c"};
  EXPECT_TRUE(SourceLean::matches("reuters.com", set));
  EXPECT_TRUE(SourceLean::matches("x.y.reuters.com", set));
  EXPECT_TRUE(SourceLean::matches("ons.gov.uk", set));
  EXPECT_FALSE(SourceLean::matches("notreuters.com", set));
  EXPECT_FALSE(SourceLean::matches("com", set));
  // Empty labels are dropped before the parent domains are joined again.
  EXPECT_TRUE(SourceLean::matches("x..reuters.com", set));
  // Entries may have more than two labels; "a.b.c" is found after dropping one.
  EXPECT_TRUE(SourceLean::matches("x.a.b.c", set));
  // A bare top-level label is never tested.
  EXPECT_FALSE(SourceLean::matches("reuters.org.com", {"com"}));
}

TEST(SourceLeanTest, HostSetsAreSizedDisjointAndNormalised) {
  // The sizes are fixed on purpose: adding or removing a host means changing the number here as
  // well.
  const std::vector<std::pair<const SourceLean::HostSet*, std::size_t>> sets = {
      {&SourceLean::community(), 18},
      {&SourceLean::official(), 28},
      {&SourceLean::mainstream(), 102},
      {&SourceLean::alternative(), 38},
  };
  // Collects the hosts of all four sets, 186 in total. A host listed twice would get its class
  // from the order in which the sets are searched.
  SourceLean::HostSet seen;
  for (const auto& [set, size] : sets) {
    EXPECT_EQ(set->size(), size);
    for (const std::string& host : *set) {
      SCOPED_TRACE(host);
      EXPECT_FALSE(host.starts_with("www."));
      EXPECT_EQ(SourceLean::host("https://" + host + "/"), host);  // lower-case, a host an address can have
      EXPECT_TRUE(seen.insert(host).second) << "listed in two sets";
    }
  }
}

TEST(SourceLeanTest, NamesTheClasses) {
  // The three spellings of a class: `raw` is the one that can be read back, `tag` and `title` are
  // only checked as output. Raw name and tag differ for Unknown alone, "unknown" against
  // "unsourced".
  struct Names {
    Lean lean;
    const char* raw;
    const char* tag;
    const char* title;
  };
  const std::vector<Names> names = {
      {Lean::Official, "official", "official", "Official and data"},
      {Lean::Mainstream, "mainstream", "mainstream", "Mainstream"},
      {Lean::Alternative, "alternative", "alternative", "Independent and alternative"},
      {Lean::Other, "other", "other", "Other outlets"},
      {Lean::Community, "community", "community", "Community"},
      {Lean::Unknown, "unknown", "unsourced", "No source given"},
  };
  // The loop uses one index for both lists, so it must not start when their lengths differ.
  ASSERT_EQ(kAllLeans.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].raw);
    // The order of kAllLeans is fixed as well, not just its content.
    EXPECT_EQ(kAllLeans[i], names[i].lean);
    EXPECT_EQ(rawValue(names[i].lean), names[i].raw);
    EXPECT_EQ(tag(names[i].lean), names[i].tag);
    EXPECT_EQ(title(names[i].lean), names[i].title);
    // Reading the raw name back has to give the same class.
    EXPECT_EQ(leanFromRaw(names[i].raw), names[i].lean);
  }
  // Only exact raw names are read: a tag, another case or an empty text gives no class, not
  // Unknown.
  EXPECT_EQ(leanFromRaw("unsourced"), std::nullopt);
  EXPECT_EQ(leanFromRaw("Official"), std::nullopt);
  EXPECT_EQ(leanFromRaw(""), std::nullopt);
}

}  // namespace
}  // namespace drovi
