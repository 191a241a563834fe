// Reading a fund filing's information table as it streams in, against a bare libxml2 SAX
// push pass (empty callbacks, same parser set-up) over the same 64 KiB pieces in the same
// run, and the reader's peak memory on tables of 5 and 50 MB of the same issuers.
//
// The table: holdings of 2,500 issuers in the SEC's format (namespace prefix, class, CUSIP,
// amount with its type, discretion, voting authority; every tenth a put or call), repeated
// until the document reaches its size, as a large manager's table repeats issuers across
// share classes and sub-advisers.
//
// Counters of TableThroughput: drovi_MBps and libxml2_MBps (thread CPU time) and
// throughput_ratio (ours over the bare pass's: the goal is 0.7 or above). Counters of
// PeakMemory: peak_heap_KB, the most heap in use above the start while the table is read
// (sampled after every piece; the table is made piece by piece and never held whole), and
// issuers. The peak must not grow with the table.

#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/markets/fund_filings.h"
#include "drovi/markets/info_table_reader.h"

namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr int kIssuers = 2500;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string holding(int n) {
  const int issuer = n % kIssuers;
  std::string xml = "<ns1:infoTable><ns1:nameOfIssuer>ISSUER " + std::to_string(issuer) +
                    " HOLDINGS &amp; CO</ns1:nameOfIssuer><ns1:titleOfClass>COM</ns1:titleOfClass>"
                    "<ns1:cusip>0" +
                    std::to_string(10000000 + issuer) + "</ns1:cusip><ns1:value>" +
                    std::to_string(1000 + (n * 7919) % 900000) + "</ns1:value><ns1:shrsOrPrnAmt><ns1:sshPrnamt>" +
                    std::to_string(100 + (n * 104729) % 5000000) +
                    "</ns1:sshPrnamt><ns1:sshPrnamtType>SH</ns1:sshPrnamtType></ns1:shrsOrPrnAmt>";
  // Every tenth holding an option, on other issuers in each round, so every issuer has plain
  // holdings too.
  const int round = n / kIssuers;
  if ((n + round) % 10 == 9)
    xml += (n + round) % 20 == 19 ? "<ns1:putCall>Put</ns1:putCall>" : "<ns1:putCall>Call</ns1:putCall>";
  xml += "<ns1:investmentDiscretion>SOLE</ns1:investmentDiscretion><ns1:votingAuthority><ns1:Sole>" +
         std::to_string(100 + n % 9000) +
         "</ns1:Sole><ns1:Shared>0</ns1:Shared><ns1:None>0</ns1:None>"
         "</ns1:votingAuthority></ns1:infoTable>\n";
  return xml;
}

// Makes a table of about `bytes` bytes piece by piece: each call to next() gives the next
// piece of at most kPiece bytes, empty at the end.
class TableMaker {
 public:
  explicit TableMaker(size_t bytes) : target_(bytes) {
    pending_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ns1:informationTable "
        "xmlns:ns1=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">\n";
  }
  std::string_view next() {
    pending_.erase(0, taken_);
    taken_ = 0;
    while (pending_.size() < kPiece && !ended_) {
      if (made_ >= target_) {
        pending_ += "</ns1:informationTable>\n";
        ended_ = true;
        break;
      }
      const std::string h = holding(count_++);
      made_ += h.size();
      pending_ += h;
    }
    taken_ = std::min(pending_.size(), kPiece);
    return std::string_view(pending_).substr(0, taken_);
  }

 private:
  size_t target_;
  size_t made_ = 0;
  int count_ = 0;
  bool ended_ = false;
  std::string pending_;
  size_t taken_ = 0;
};

std::vector<std::string> piecesOf(size_t bytes) {
  std::vector<std::string> pieces;
  TableMaker maker(bytes);
  for (std::string_view piece = maker.next(); !piece.empty(); piece = maker.next()) pieces.emplace_back(piece);
  return pieces;
}

const std::vector<std::string>& table50() {
  static const std::vector<std::string> pieces = piecesOf(50'000'000);
  return pieces;
}

void noStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int, const xmlChar**) {}
void noEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void noText(void*, const xmlChar*, int) {}
void noProblem(void*, xmlErrorPtr) {}

// The floor: the same parser set-up with callbacks that do nothing, fed the same pieces.
int barePass(const std::vector<std::string>& pieces) {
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
  int result = 0;
  for (const std::string& piece : pieces)
    result |= xmlParseChunk(context, piece.data(), static_cast<int>(piece.size()), 0);
  result |= xmlParseChunk(context, nullptr, 0, 1);
  if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
  xmlFreeParserCtxt(context);
  return result;
}

// Ours: the reader and the per-issuer sums, as a streamed table is read, then its rows.
size_t streamedRead(const std::vector<std::string>& pieces) {
  drovi::FundFilings::HoldingsTally tally;
  drovi::InfoTableReader reader([&](const drovi::InfoTableEntry& entry) { tally.add(entry); });
  for (const std::string& piece : pieces) reader.push(piece);
  reader.finish();
  return tally.rows("Bench Capital", 1'711'843'200).size();
}

template <typename F>
double timed(F&& f) {
  const double t0 = cpuSeconds();
  auto result = f();
  const double t = cpuSeconds() - t0;
  benchmark::DoNotOptimize(result);
  return t;
}

void TableThroughput(benchmark::State& state) {
  const std::vector<std::string>& pieces = table50();
  xmlInitParser();
  if (streamedRead(pieces) != kIssuers) state.SkipWithError("the table did not give one row per issuer");
  double ours = 0, floor = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    const auto read = [&] { return streamedRead(pieces); };
    const auto bare = [&] { return barePass(pieces); };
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
  size_t bytes = 0;
  for (const std::string& piece : pieces) bytes += piece.size();
  const double n = static_cast<double>(state.iterations());
  const double megabytes = static_cast<double>(bytes) / 1e6;
  state.counters["doc_MB"] = megabytes;
  state.counters["drovi_MBps"] = megabytes * n / ours;
  state.counters["libxml2_MBps"] = megabytes * n / floor;
  state.counters["throughput_ratio"] = floor / ours;
}
BENCHMARK(TableThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The heap in use now (every arena).
size_t heapInUse() { return mallinfo2().uordblks; }

void PeakMemory(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 1'000'000;
  xmlInitParser();
  size_t peak = 0, issuers = 0;
  for (auto _ : state) {
    TableMaker maker(bytes);
    std::string piece;
    piece.reserve(kPiece);
    const size_t start = heapInUse();
    {
      drovi::FundFilings::HoldingsTally tally;
      drovi::InfoTableReader reader([&](const drovi::InfoTableEntry& entry) { tally.add(entry); });
      for (std::string_view next = maker.next(); !next.empty(); next = maker.next()) {
        // The maker's own buffer is made before `start` is sampled the first time only; its
        // growth is small next to the reader's and counted alike for both sizes.
        reader.push(next);
        peak = std::max(peak, heapInUse() - std::min(start, heapInUse()));
      }
      reader.finish();
      issuers = tally.issuers();
      peak = std::max(peak, heapInUse() - std::min(start, heapInUse()));
    }
  }
  state.counters["peak_heap_KB"] = static_cast<double>(peak) / 1024;
  state.counters["issuers"] = static_cast<double>(issuers);
}
BENCHMARK(PeakMemory)->Arg(5)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
