// Grapheme-cluster helpers against the bare ICU break-iterator walk they wrap.
// Each benchmark reports "ratio": its time per call divided by the floor's, both
// measured in the same run.

#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <chrono>
#include <memory>
#include <string>

#include "drovi/platform/text.h"

namespace {

// Whole rounds are added until 4096 bytes are reached, so no cluster is cut at the end. Each round
// holds clusters of several code points: an e with a combining accent, a flag of two regional
// indicators, and three emoji joined by two zero-width joiners, 18 bytes that count once.
std::string mixedText() {
  std::string s;
  while (s.size() < 4096) {
    s += "Nachrichten über Krieg und Frieden — ";
    s += "e\xCC\x81 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xE4\xB8\xAD\xE6\x96\x87 ";
    s += "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 ";
  }
  return s;
}

// Each "\r\n" pair is one grapheme cluster, so even this text has fewer clusters than bytes.
std::string asciiText() {
  std::string s;
  while (s.size() < 4096) s += "Markets rallied on Tuesday as the central bank held rates.\r\n";
  return s;
}

// The floor: one reused break iterator walking the text, as the least any cluster count costs.
size_t icuCount(icu::BreakIterator& it, const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  it.setText(ut, status);
  // The iterator keeps its own shallow clone of the UText, so this one can be closed already. The
  // bytes themselves are not copied: s must outlive the walk.
  utext_close(ut);
  size_t n = 0;
  // The walk starts at boundary 0, so each later boundary closes one cluster and an empty text
  // counts 0.
  it.first();
  while (it.next() != icu::BreakIterator::DONE) ++n;
  return n;
}

template <typename F>
double nanosPerCall(F&& f, int calls) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

template <typename F>
void runAgainstFloor(benchmark::State& state, const std::string& text, F&& subject) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The iterator is made before the timing, so the floor holds only the walks.
  const double floor = nanosPerCall([&] { return icuCount(*it, text); }, 2000);
  int64_t calls = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(subject());
    ++calls;
  }
  const double own = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
  state.counters["floor_ns"] = floor;
  state.counters["ratio"] = own / floor;
  state.SetBytesProcessed(calls * static_cast<int64_t>(text.size()));
}

void CharacterCountMixed(benchmark::State& state) {
  const std::string text = mixedText();
  runAgainstFloor(state, text, [&] { return drovi::text::characterCount(text); });
}

void PrefixCharactersMixed(benchmark::State& state) {
  const std::string text = mixedText();
  // The floor still walks the whole text, so a helper that stops halfway can reach a ratio below
  // 1.
  const size_t half = drovi::text::characterCount(text) / 2;
  runAgainstFloor(state, text, [&] { return drovi::text::prefixCharacters(text, half).size(); });
}

void CharacterCountASCII(benchmark::State& state) {
  const std::string text = asciiText();
  runAgainstFloor(state, text, [&] { return drovi::text::characterCount(text); });
}

BENCHMARK(CharacterCountMixed);
BENCHMARK(PrefixCharactersMixed);
BENCHMARK(CharacterCountASCII);

}  // namespace

BENCHMARK_MAIN();
