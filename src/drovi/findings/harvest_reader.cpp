// The harvest folder reader: findings files into signals, tags, X moods and lead ideas.
#include "drovi/findings/harvest_reader.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/findings/leads.h"
#include "drovi/findings/mood_block.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"
#include "drovi/records/spheres.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckMarker = " How to check: ";
constexpr std::string_view kOutletMarker = " Outlet: ";
constexpr std::string_view kSourceMarker = " Source: ";

// One file of the listing.
struct Entry {
  std::string relative;  // components joined by "/"
  fs::path path;
};

// The bytes of a harvest file and its modification time.
struct FileContents {
  std::string bytes;
  std::optional<TimePoint> modified;
};

// Every candidate file below `root`, hidden ones and paths that are not UTF-8 left out, in
// ascending order of the relative path. Linked folders are not descended (the iterator does
// not follow them). Nothing when `root` cannot be listed.
std::optional<std::vector<Entry>> listFolder(const fs::path& root) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  std::vector<Entry> entries;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    const bool link = entry.is_symlink(error);
    const bool folder = !link && entry.is_directory(error);
    if (name.starts_with(".")) {
      if (folder) it.disable_recursion_pending();
      continue;
    }
    if (folder) continue;
    std::string relative = entry.path().lexically_relative(root).generic_string();
    if (relative.empty() || !text::isValidUTF8(relative)) continue;
    entries.push_back({std::move(relative), entry.path()});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
  return entries;
}

// The contents of a regular file of at most kLargestFile bytes; nothing for anything else
// (files::readFileInside: a link is read only when the file it resolves to lies inside
// `root`, and a file that grows while it is read is never read whole).
std::optional<FileContents> readCandidate(const fs::path& root, const Entry& entry) {
  files::BoundedFile file = files::readFileInside(root, entry.path, harvest::kLargestFile);
  if (file.outcome != files::BoundedFile::Outcome::read) return std::nullopt;
  FileContents contents;
  contents.bytes = std::move(file.bytes);
  contents.modified = TimeUtil::usableTime(file.modified);
  return contents;
}

// The lower case of a text: ASCII directly (the full mapping gives the same there), anything
// else through the full mapping.
std::string lowered(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::lowercased(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string sourceName(const std::string& sphere) {
  return sphere.empty() ? std::string("Sentrel") : "Sentrel: " + Spheres::title(sphere);
}

// The string under `key` of an object, or nothing.
std::optional<std::string> stringAt(const JSONValue& object, std::string_view key) { return object[key].stringValue(); }

// The item's URL.
std::string itemURL(const std::string& relative, std::size_t number) {
  return "harvest://" + relative + "#" + std::to_string(number);
}

// An item a finding is made of: a non-empty object with a non-empty string "title".
bool isFinding(const JSONValue& item) {
  const JSONValue::Object* members = item.objectValue();
  if (!members || members->empty()) return false;
  const std::optional<std::string> title = stringAt(item, "title");
  return title && !title->empty();
}

// The items of a JSON document: its "items" array, or the document itself when it is one.
const JSONValue::Array& documentItems(const JSONValue& document) {
  return document.objectValue() != nullptr ? document["items"].arrayValue() : document.arrayValue();
}

// Appends the URLs of a JSON document's findings.
void appendFindingURLs(const JSONValue& document, const std::string& relative, std::vector<std::string>& urls) {
  const JSONValue::Array& items = documentItems(document);
  for (std::size_t number = 0; number < items.size(); ++number) {
    if (isFinding(items[number])) urls.push_back(itemURL(relative, number));
  }
}

// The findings of a JSON document; of those `known` holds (the stored ones), only the ideas.
void readDocument(const JSONValue& document, const std::string& relative, const std::string& folderSphere,
                  const FileContents& file, TimePoint now, const std::unordered_set<std::string>& known,
                  harvest::Pass& pass) {
  const bool isObject = document.objectValue() != nullptr;
  const std::string fileSphere = isObject ? stringAt(document, "sphere").value_or(folderSphere) : folderSphere;
  std::vector<XMood> moods = xMoodsIn(document, fileSphere, file.modified.value_or(now));
  pass.moods.insert(pass.moods.end(), std::make_move_iterator(moods.begin()), std::make_move_iterator(moods.end()));

  const JSONValue::Array& items = documentItems(document);
  for (std::size_t number = 0; number < items.size(); ++number) {
    const JSONValue& item = items[number];
    if (!isFinding(item)) continue;
    std::optional<std::string> title = stringAt(item, "title");
    const std::string signalURL = itemURL(relative, number);
    const std::string kind = lowered(stringAt(item, "kind").value_or(""));
    const std::string check = stringAt(item, "check").value_or("");
    const bool idea = kind == "idea" || kind == "lead";
    if (idea) pass.ideas[signalURL] = check;
    if (known.count(signalURL)) continue;

    const std::string summary = stringAt(item, "summary").value_or("");
    std::optional<std::string> lean = stringAt(item, "lean");
    if (!lean) lean = stringAt(item, "outlet");
    const std::string outlet = lowered(lean.value_or(""));
    const std::string url = stringAt(item, "url").value_or("");
    const std::string sphere = stringAt(item, "sphere").value_or(fileSphere);
    const std::optional<std::string> theme = stringAt(item, "theme");
    const bool community = stringAt(item, "source_type") == "community";
    const std::string checkMarker = idea && !check.empty() ? std::string(kCheckMarker) + check : std::string();
    const std::string outletMarker =
        outlet == "mainstream" || outlet == "alternative" ? std::string(kOutletMarker) + outlet + "." : std::string();
    const std::string sourceMarker = url.starts_with("http") ? std::string(kSourceMarker) + url : std::string();

    harvest::Finding finding;
    NewSignal& signal = finding.signal;
    signal.sourceKind = community ? "community" : "harvest";
    signal.sourceName = sourceName(sphere) + (community ? " (community)" : "");
    signal.url = signalURL;
    signal.title = std::move(*title);
    signal.body = harvest::itemBody(summary, checkMarker, outletMarker, sourceMarker);
    signal.publishedAt = TimeUtil::parseDate(stringAt(item, "published").value_or("")).value_or(now);
    finding.tagText = summary;
    finding.theme = theme;
    pass.findings.push_back(std::move(finding));
  }
}

// The one finding of a Markdown or text file, when it has a title line.
void readText(const std::string& bytes, const std::string& relative, const std::string& folderSphere, TimePoint now,
              harvest::Pass& pass) {
  const std::string contents = text::isValidUTF8(bytes) ? bytes : text::repairUTF8(bytes);
  const std::string_view all = contents;
  std::size_t at = 0;
  std::optional<std::string> title;
  std::string body;
  bool firstBodyLine = true;
  while (at <= all.size()) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    const std::string_view line = all.substr(at, end - at);
    if (!title) {
      if (!text::trimmedSpacesAndTabs(line).empty()) title = std::string(text::trimmedOf(line, "# \t"));
    } else {
      if (!firstBodyLine) body += ' ';
      body.append(line);
      firstBodyLine = false;
    }
    at = end + 1;
  }
  if (!title) return;
  harvest::Finding finding;
  NewSignal& signal = finding.signal;
  signal.sourceKind = "harvest";
  signal.sourceName = sourceName(folderSphere);
  signal.url = "harvest://" + relative;
  signal.title = std::move(*title);
  signal.body = body.size() <= harvest::kBodyCharacters ? body : text::prefixCharacters(body, harvest::kBodyCharacters);
  signal.publishedAt = now;
  finding.tagText = std::move(body);
  pass.findings.push_back(std::move(finding));
}

}  // namespace

namespace harvest {

std::string folderSphere(std::string_view relativePath) {
  const std::string lower = lowered(relativePath);
  std::size_t at = 0;
  while (at < lower.size()) {
    const std::size_t end = std::min(lower.find_first_of("/-_. ", at), lower.size());
    if (end > at) {
      const std::string_view piece = std::string_view(lower).substr(at, end - at);
      for (const Sphere& sphere : Spheres::all()) {
        if (sphere.id == piece) return sphere.id;
      }
    }
    at = end + 1;
  }
  return {};
}

std::vector<FindingTag> tags(const Finding& finding) {
  return FindingTags::tags(finding.signal.title, finding.tagText, finding.theme);
}

std::string itemBody(std::string_view summary, std::string_view checkMarker, std::string_view outletMarker,
                     std::string_view sourceMarker) {
  std::string body;
  body.reserve(summary.size() + checkMarker.size() + outletMarker.size() + sourceMarker.size());
  const std::size_t bytes = summary.size() + checkMarker.size() + outletMarker.size() + sourceMarker.size();
  // A text of at most kBodyCharacters bytes cannot hold more characters.
  if (bytes <= kBodyCharacters) {
    body.append(summary).append(checkMarker).append(outletMarker).append(sourceMarker);
    return body;
  }
  // Every marker begins with a space, so the characters of the pieces add up.
  const std::size_t fixed = text::characterCount(outletMarker) + text::characterCount(sourceMarker);
  if (fixed >= kBodyCharacters) {
    body.append(summary).append(checkMarker).append(outletMarker).append(sourceMarker);
    return body;
  }
  const std::size_t room = kBodyCharacters - fixed;
  const std::size_t checkCharacters = text::characterCount(checkMarker);
  if (checkCharacters >= room) {
    body = text::prefixCharacters(checkMarker, room);
  } else {
    body = text::prefixCharacters(summary, room - checkCharacters);
    body.append(checkMarker);
  }
  body.append(outletMarker).append(sourceMarker);
  return body;
}

std::optional<Pass> readFolder(const fs::path& folder, TimePoint now, const StoredURLs& stored) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return std::nullopt;
  const std::optional<std::vector<Entry>> entries = listFolder(root);
  if (!entries) return std::nullopt;

  // JSON documents are read a batch at a time, so that which of their findings are stored is
  // asked once per batch rather than once per file; a batch is finished before a text file,
  // so the findings keep the order of the files.
  struct Parsed {
    const Entry* entry;
    std::string sphere;
    FileContents file;
    JSONValue document;
  };
  constexpr std::size_t kBatchDocuments = 200;
  constexpr std::size_t kBatchURLs = 2000;
  std::vector<Parsed> batch;
  std::vector<std::string> batchURLs;
  Pass pass;
  const auto finishBatch = [&] {
    const std::unordered_set<std::string> known =
        stored && !batchURLs.empty() ? stored(batchURLs) : std::unordered_set<std::string>();
    for (const Parsed& parsed : batch) {
      readDocument(parsed.document, parsed.entry->relative, parsed.sphere, parsed.file, now, known, pass);
    }
    batch.clear();
    batchURLs.clear();
  };
  for (const Entry& entry : *entries) {
    const std::string lower = lowered(entry.relative);
    const bool json = lower.ends_with(".json");
    if (!json && !lower.ends_with(".md") && !lower.ends_with(".txt")) continue;
    if (!json) finishBatch();
    // A text file is one finding: when it is stored, there is nothing to read.
    if (!json && stored && !stored(std::vector<std::string>{"harvest://" + entry.relative}).empty()) continue;
    std::optional<FileContents> file = readCandidate(root, entry);
    if (!file) continue;
    std::string sphere = folderSphere(entry.relative);
    if (json) {
      JSONValue document;
      try {
        document = JSONValue::parse(file->bytes);
      } catch (const JSONParseError& problem) {
        pass.skipped.push_back(entry.relative + ": " + problem.what());
        continue;
      }
      if (stored) appendFindingURLs(document, entry.relative, batchURLs);
      file->bytes.clear();
      file->bytes.shrink_to_fit();
      batch.push_back(Parsed{&entry, std::move(sphere), std::move(*file), std::move(document)});
      if (batch.size() >= kBatchDocuments || batchURLs.size() >= kBatchURLs) finishBatch();
    } else {
      readText(file->bytes, entry.relative, sphere, now, pass);
    }
  }
  finishBatch();
  return pass;
}

}  // namespace harvest

std::int64_t ingestHarvest(Engine& engine) {
  // Findings stored by an earlier pass would only be ignored by the store: they are not built
  // again, and the tags of the others alone are worked out.
  SignalStore signals(engine.store().db(), engine.clock());
  std::optional<harvest::Pass> pass =
      harvest::readFolder(exchange(engine).harvest, engine.clock().now(),
                          [&](std::span<const std::string> urls) { return signals.storedSignalURLs(urls); });
  if (!pass) return 0;
  for (const std::string& skipped : pass->skipped) engine.log("Harvest folder: skipped " + skipped);
  std::vector<NewSignal> fresh;
  FindingTags::TagMap tags;
  for (harvest::Finding& finding : pass->findings) {
    std::vector<FindingTag> found = harvest::tags(finding);
    if (!found.empty()) tags[finding.signal.url] = std::move(found);
    fresh.push_back(std::move(finding.signal));
  }
  const std::int64_t added = signals.insertSignals(fresh);
  if (added > 0) engine.log("Harvest folder: " + std::to_string(added) + " new findings");
  FindingTags::tagSignals(engine.store(), tags);
  recordXMood(engine.store(), pass->moods);
  const std::int64_t leads = refreshLeads(engine.store(), engine.clock(), pass->ideas);
  if (leads >= 1) engine.log("Leads to check: " + std::to_string(leads) + " new");
  return added;
}

}  // namespace drovi
