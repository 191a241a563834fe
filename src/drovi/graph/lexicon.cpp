// Lexicon: the in-memory keyword index.
#include "drovi/graph/lexicon.h"

#include <algorithm>
#include <cmath>

#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/tokenize.h"

namespace drovi {

namespace {

bool isStopword(std::string_view piece) {
  // Built once, by whichever thread asks first.
  static const std::unordered_set<std::string_view> kStopwords = {
      "the",   "and",   "for",    "but",   "not",   "any",   "all",    "are",   "was",     "were",   "has",
      "have",  "had",   "been",   "will",  "would", "could", "should", "does",  "did",     "its",    "his",
      "her",   "their", "them",   "they",  "this",  "that",  "these",  "those", "with",    "from",   "into",
      "over",  "under", "above",  "below", "than",  "then",  "more",   "most",  "less",    "least",  "what",
      "when",  "where", "which",  "who",   "whom",  "whose", "there",  "about", "between", "during", "until",
      "while", "also",  "before", "after", "still", "such",  "some",   "each",  "every",   "other",  "another",
      "only",  "even",  "ever",   "yes",   "per",   "day",   "days",   "year",  "years",   "date",   "end",
      "time",  "one",   "two",    "first", "new",   "may",   "can",    "out",   "off",     "being"};
  return kStopwords.count(piece) != 0;
}

// The distinct keywords of `text`, as views into `scratch` (valid until it is next used).
void keywords(std::string_view text, std::string& scratch, std::vector<std::string_view>& out) {
  out.clear();
  graph_detail::splitWords(text, 3, scratch, [&](const graph_detail::Piece& piece) {
    if (isStopword(piece.text) || !piece.hasLetter) return;
    std::string_view word = piece.text;
    if (piece.characters >= 5 && word.back() == 's' && word[word.size() - 2] != 's') word.remove_suffix(1);
    out.push_back(word);
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

Lexicon::Lexicon() = default;
Lexicon::~Lexicon() = default;

std::unordered_set<std::string> Lexicon::tokens(std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> words;
  keywords(text, scratch, words);
  std::unordered_set<std::string> set;
  for (std::string_view word : words) set.emplace(word);
  return set;
}

void Lexicon::clear() {
  tokenIndex_.clear();
  postings_.clear();
  documents_.clear();
  slotIDs_.clear();
  slotTokens_.clear();
  accumulator_.clear();
  touched_.clear();
}

void Lexicon::swapEntries(Lexicon& other) {
  tokenIndex_.swap(other.tokenIndex_);
  postings_.swap(other.postings_);
  documents_.swap(other.documents_);
  slotIDs_.swap(other.slotIDs_);
  slotTokens_.swap(other.slotTokens_);
  accumulator_.swap(other.accumulator_);
  touched_.swap(other.touched_);
}

void Lexicon::load(Store& store) {
  Lexicon fresh;  // private to this call: filled without any lock
  std::string text;
  const bool read =
      NodeStore(store.db()).forEachText([&](std::int64_t id, std::string_view title, std::string_view summary) {
        text.assign(title);
        text += ' ';
        text += summary;
        fresh.insert(id, text);
      });
  if (!read) fresh.clear();  // a failed read gives no rows
  {
    std::lock_guard<std::mutex> guard(lock_);
    swapEntries(fresh);
  }
  // The old entries are freed here, after the lock is released.
}

void Lexicon::load(const std::vector<std::pair<std::int64_t, std::string>>& nodes) {
  std::lock_guard<std::mutex> guard(lock_);
  clear();
  documents_.reserve(nodes.size());
  slotIDs_.reserve(nodes.size());
  slotTokens_.reserve(nodes.size());
  for (const auto& [id, text] : nodes) insert(id, text);
}

void Lexicon::add(std::int64_t id, std::string_view text) {
  std::lock_guard<std::mutex> guard(lock_);
  insert(id, text);
}

void Lexicon::insert(std::int64_t id, std::string_view text) {
  Slot slot;
  auto found = documents_.find(id);
  if (found != documents_.end()) {
    // The node leaves the postings of its old keywords; the lists themselves stay.
    slot = found->second;
    for (TokenID t : slotTokens_[slot]) {
      std::vector<Slot>& list = postings_[t];
      auto at = std::find(list.begin(), list.end(), slot);
      if (at != list.end()) {
        *at = list.back();
        list.pop_back();
      }
    }
    slotTokens_[slot].clear();
  } else {
    slot = static_cast<Slot>(slotIDs_.size());
    documents_.emplace(id, slot);
    slotIDs_.push_back(id);
    slotTokens_.emplace_back();
  }
  thread_local std::vector<std::string_view> words;
  keywords(text, scratch_, words);
  std::vector<TokenID>& own = slotTokens_[slot];
  own.reserve(words.size());
  for (std::string_view word : words) {
    auto entry = tokenIndex_.find(word);
    if (entry == tokenIndex_.end()) {
      entry = tokenIndex_.emplace(std::string(word), static_cast<TokenID>(postings_.size())).first;
      postings_.emplace_back();
    }
    own.push_back(entry->second);
    postings_[entry->second].push_back(slot);
  }
}

std::unordered_map<std::int64_t, double> Lexicon::scores(std::string_view text) const {
  std::lock_guard<std::mutex> guard(lock_);
  thread_local std::vector<std::string_view> words;
  keywords(text, scratch_, words);
  if (words.empty()) return {};

  const double n = static_cast<double>(std::max<size_t>(documents_.size(), 1));
  struct Weighted {
    const std::vector<Slot>* postings;  // null for a keyword no node ever held
    double idf;
  };
  std::vector<Weighted> weighted;
  weighted.reserve(words.size());
  double sum = 0;
  for (std::string_view word : words) {
    auto found = tokenIndex_.find(word);
    const std::vector<Slot>* list = found == tokenIndex_.end() ? nullptr : &postings_[found->second];
    const double df = static_cast<double>(std::max<size_t>(list ? list->size() : 0, 1));
    const double idf = std::log(n / df + 1.0);
    weighted.push_back({list, idf});
    sum += idf;
  }
  if (!(sum > 0)) return {};

  // Every weight is above 0, so an accumulator still at 0 marks a slot not yet touched.
  accumulator_.resize(slotIDs_.size(), 0.0);
  touched_.clear();
  for (const Weighted& w : weighted) {
    if (!w.postings) continue;
    const double share = w.idf / sum;
    for (Slot slot : *w.postings) {
      if (accumulator_[slot] == 0.0) touched_.push_back(slot);
      accumulator_[slot] += share;
    }
  }
  std::unordered_map<std::int64_t, double> result;
  result.reserve(touched_.size());
  for (Slot slot : touched_) {
    result.emplace(slotIDs_[slot], accumulator_[slot]);
    accumulator_[slot] = 0.0;
  }
  return result;
}

size_t Lexicon::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return documents_.size();
}

}  // namespace drovi
