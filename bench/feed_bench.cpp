// Reading a large RSS feed into signals against a bare libxml2 SAX pass (empty callbacks,
// same parser set-up) over the same bytes in the same run.
//
// The feed: about 5 MB, 2,000 items, each with a title holding entities, a link, a guid, an
// RFC 822 date (numeric zone or "GMT") and a description of escaped HTML (every fourth in a
// CDATA block) of about 2,300 bytes.
//
// Counters: drovi_MBps and libxml2_MBps (throughput of each, thread CPU time) and ratio
// (our time divided by the bare pass's: the goal is 3 or below).

#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "drovi/intake/feed_reader.h"

namespace {

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string makeFeed(int items) {
  const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string paragraph =
      "<p>The central bank&#8217;s board met on <b>Tuesday</b> &amp; kept rates on hold, citing "
      "<a href=\"https://example.org/report?id=7&amp;lang=en\">the latest report</a> on prices. "
      "Markets &ndash; already nervous &ndash; moved little&hellip; Analysts said &quot;the path is "
      "unclear&quot; while exporters\u2019 margins narrowed.</p>\n";
  std::string escaped;
  for (char c : paragraph) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else if (c == '&')
      escaped += "&amp;";
    else if (c == '"')
      escaped += "&quot;";
    else
      escaped += c;
  }
  std::string feed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n<title>Bench</title>\n"
      "<link>https://example.org/</link>\n<description>A large feed</description>\n";
  for (int i = 0; i < items; ++i) {
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d %s 2024 %02d:%02d:%02d %s", days[i % 7], 1 + i % 28, months[i % 12],
                  i % 24, i % 60, (i * 7) % 60, i % 2 == 0 ? "+0000" : "GMT");
    feed += "<item>\n<title>Story " + std::to_string(i) + ": rates &amp; prices&#8230; &lt;update&gt;</title>\n";
    feed += "<link>https://example.org/news/" + std::to_string(i) + "</link>\n";
    feed += "<guid isPermaLink=\"false\">urn:uuid:bench-" + std::to_string(i) + "</guid>\n";
    feed += std::string("<pubDate>") + date + "</pubDate>\n<description>";
    for (int p = 0; p < 6; ++p) {
      if (i % 4 == 0) {
        feed += "<![CDATA[" + paragraph + "]]>";
      } else {
        feed += escaped;
      }
    }
    feed += "</description>\n</item>\n";
  }
  feed += "</channel>\n</rss>\n";
  return feed;
}

const std::string& feed() {
  static const std::string document = makeFeed(2000);
  return document;
}

void noStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int, const xmlChar**) {}
void noEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void noText(void*, const xmlChar*, int) {}
void noProblem(void*, xmlErrorPtr) {}

// The floor: the same parser set-up with callbacks that do nothing.
int bareParse(const std::string& document) {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = &noStart;
  handler.endElementNs = &noEnd;
  handler.characters = &noText;
  handler.ignorableWhitespace = &noText;
  handler.cdataBlock = &noText;
  handler.serror = &noProblem;
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
  xmlCtxtUseOptions(context, XML_PARSE_NONET);
  const int result = xmlParseChunk(context, document.data(), static_cast<int>(document.size()), 1);
  if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
  xmlFreeParserCtxt(context);
  return result;
}

template <typename F>
double timed(F&& f) {
  const double t0 = cpuSeconds();
  auto result = f();
  const double t = cpuSeconds() - t0;
  benchmark::DoNotOptimize(result);
  return t;
}

void ReadFeed(benchmark::State& state) {
  const std::string& document = feed();
  xmlInitParser();
  const size_t signals = drovi::FeedReader::read(document, "Bench", "rss").size();
  if (signals != 2000) state.SkipWithError("the feed did not give 2,000 signals");
  double ours = 0, floor = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    const auto read = [&] { return drovi::FeedReader::read(document, "Bench", "rss"); };
    const auto bare = [&] { return bareParse(document); };
    if (oursFirst) {
      a = timed(read);
      b = timed(bare);
    } else {
      b = timed(bare);
      a = timed(read);
    }
    oursFirst = !oursFirst;
    ours += a;
    floor += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(document.size()) / 1e6;
  state.counters["doc_MB"] = megabytes;
  state.counters["drovi_MBps"] = megabytes * n / ours;
  state.counters["libxml2_MBps"] = megabytes * n / floor;
  state.counters["ratio"] = ours / floor;
}
BENCHMARK(ReadFeed)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
