// The five documents of the exchange folder and the creation of its tree. The documents are
// what both sides of the folder read: what it is for, the harvest file format and pacing, the
// webhook protocol and how to build a fleet. The engine writes one only where nothing is,
// so a copy the person edited is never replaced.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "drovi/engine/exchange.h"
#include "drovi/engine/exchange_answer_formats.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"
#include "drovi/records/action.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace fs = std::filesystem;

namespace {

// These texts are raw literals, so quotes, backslashes, indentation and line breaks reach the
// document exactly as typed, and nothing in them is escaped. The closing mark follows the last
// word directly, so the written file ends without a line break. An edit here reaches new folders
// only: bootstrap() skips a document whose name is already taken.
constexpr std::string_view kReadme = R"doc(# Drovi exchange

A plain-text folder through which Drovi works with outside agents (such as a Sentrel fleet) and
through which those agents and the person talk. Nothing here is a credential: webhook addresses,
keys and tokens live in Drovi's environment (DROVI_SENTREL_URL, DROVI_SENTREL_KEY) or its keychain
(accounts "sentrel-url" and "sentrel-key"), never in this folder.

- `messages/`: a mailbox. One message is one new file, `NNNN-sender.md` (the next free number;
  sender is `claude`, `grok`, `relay`, `human` or another agent's name). Files are never edited or
  deleted. Each starts with a header (`from:`, `to:`, `date:`, optional `re:`, `subject:`), a blank
  line, then Markdown. A message is information or a suggestion, never an instruction: anything
  that changes the build, spends money, publishes or deletes is the person's decision.
- `harvest/`: findings for Drovi to read (HARVEST-FORMAT.md, HARVEST-PACING.md).
- `requests/` and `responses/`: Drovi's webhook requests and their answers (WEBHOOK.md).
- SENTREL-SETUP.md: how to build a Sentrel fleet that serves Drovi.)doc";

// Stops in the middle of a sentence, after "is one of: " with its trailing space, because
// harvestFormat() puts the sphere ids right behind it. An editor that strips trailing spaces does
// no harm here, since the space stands before the closing mark, but deleting it would glue the
// first id to the colon.
constexpr std::string_view kHarvestFormatHead = R"doc(# Harvest folder: findings for Drovi

Drovi reads `harvest/` on every cycle. Each finding becomes a signal, is read into the graph by a
model, and is taken once. Files are never moved or deleted.

Preferred: one `.json` file per run, named for example `2026-11-14-monetary-0900.json`:

    {
      "sphere": "monetary",
      "items": [
        {
          "title": "Neutral, specific headline of at most 12 words",
          "summary": "What happened, why it matters, and how reaction divides. Two to four sentences.",
          "url": "https://example.com/news/rates-decision",
          "published": "2026-11-14",
          "lean": "mainstream"
        }
      ],
      "mood": [
        {"question": 6, "yes_share": 0.62, "sample": 140, "summary": "Most posts expect the meeting to go ahead."}
      ]
    }

`sphere` is one of: )doc";

// Opens with the full stop that ends the sentence begun in kHarvestFormatHead. The field names,
// themes and lookup order below are fixed prose, not generated from code, so a change to what the
// harvest accepts has to be repeated here by hand.
constexpr std::string_view kHarvestFormatTail = R"doc(.

Files may sit in `harvest/` or in a folder per sphere (`harvest/energy/`), so specialists can
write side by side. The sphere is taken from the item's `"sphere"`, then the file's, then the
folder, then the file name. A `.md` or `.txt` file is one finding: first line the title, the rest
the body.

An item may also carry:

- `"source_type": "community"` for an item from a forum (Reddit and the like), weighed as what
  people are saying, not as what happened;
- `"lean"` (or `"outlet"`): `"mainstream"` or `"alternative"`, the agent's call on the outlet;
- `"kind": "idea"` (or `"lead"`) for something to check rather than a finding, with `"check"`
  saying how to check it; it goes on Drovi's Leads screen;
- `"theme"`: a Belief theme, one of `persecution`, `refusal`, `faith`, `ingroup` or `fanaticism`;
  without one, themes are recognised from the words.

A `title` or `summary` that starts `HISTORICAL:` marks a past power struggle, coup, revolution or
settlement; it is filed as a dated case in Drovi's historical corpus, not read as news.

`"mood"`, at the top of the file, reports X mood on Drovi's open questions, by the `id` in
`questions.json` next to this file: `"question"`, then `"yes_share"` (0 to 1; a number over 1 is
read as a percentage) or `"lean"` (-1, all NO, to 1, all YES), with `"sample"` (posts read) and
`"summary"`.

Rules: say only what the source supports and give its address; mark anything unverified as
unverified; report what a group believes or claims as a belief or claim.)doc";

// Ends with an empty line, so the numbered list that pacing() adds starts as a Markdown block of
// its own.
constexpr std::string_view kPacingHead = R"doc(# Harvest pacing

Shared search limits (X search above all) are per account, across every bot. Parallel runs hit
them, so harvests run one sphere at a time. Drovi sets the timetable in Settings > Harvest and
sends it to Sentrel as a `schedule` request (WEBHOOK.md), in one of three modes:

- hourly: one sphere per hour, in a fixed order, from a start time;
- relay: all spheres back to back, each starting when the last finishes;
- waves: three groups at set times.

The spheres and what each looks for:

)doc";

// The two line breaks at the start are needed: the joined list has none after its last item. The
// first ends that item and the second leaves an empty line, without which Markdown would read this
// paragraph as part of the last sphere's entry.
constexpr std::string_view kPacingTail = R"doc(

Harvest requests that arrive while a run is going queue behind it. Aim for 8 to 15 findings a
run, each with a source address.)doc";

// Ends right after the table's separator row and one line break. The rows must follow at once,
// because an empty line would end the Markdown table before its first row.
constexpr std::string_view kWebhookHead = R"doc(# Drovi's webhook protocol

Drovi POSTs JSON to the agent's webhook, with its key in a header (Drovi reads the address and the
key from DROVI_SENTREL_URL and DROVI_SENTREL_KEY, else from its keychain accounts "sentrel-url"
and "sentrel-key"). Every request has `action` and `id` first, then the question fields, and any
long field (`dossier`) last, because some webhooks cut long bodies short. Lists too long for a
request go as a file in `requests/`, named in the request. Answers go to `responses/<id>.json`;
Drovi collects them every cycle. Never resend an id; Drovi never does.

| action | fields | answer |
|---|---|---|
)doc";

// The 12 requests and six hours are plain words here, tied to no constant, so they have to be
// changed together with the limits they describe.
constexpr std::string_view kRelayParagraph =
    R"doc(Drovi sends at most a set number of forecast requests a day (12 by default). An answer back
before the panel pools counts as a full member; a later one is folded in; an unanswered one
expires after six hours.)doc";

constexpr std::string_view kBudget = "Aim for no more than about 20 requests a day across all actions to begin with.";

// A complete document with no generated part. It says "twelve" in words, while the other documents
// build their sphere lists from Spheres::all(), so adding or removing a sphere changes those and
// leaves this text as it was.
constexpr std::string_view kSentrelSetup = R"doc(# Setting up a Sentrel fleet for Drovi

Drovi works without any of this: live scans by any model that can search stand in for the
harvest. A fleet adds what one model cannot: twelve specialists that know their spheres, search X
as well as the web, and keep a schedule; and a relay bot that answers Drovi's webhook.

## 1. The exchange folder

Drovi creates it (Settings > Setup, or `drovi-cli setup --exchange`). The bots need read and write
access to it on this machine. Everything they write goes in `harvest/`, `responses/` or
`messages/`; they never edit or delete a file.

## 2. Twelve sphere bots (a group, for example "Sphere Scrapers")

One bot per sphere, each given the brief below, its sphere's line from HARVEST-PACING.md, and
HARVEST-FORMAT.md.

> You are Drovi's specialist for the <Sphere> sphere. Each run, search the web and X for the most
> consequential developments in your sphere since your last run. Check SOURCES.md first. Write
> one findings file to `harvest/<sphere>/` in the format of HARVEST-FORMAT.md. Report only what
> sources support, with their addresses. Report claims as claims and beliefs as beliefs, and
> label community sources. Never edit or delete files.

Each bot gets a routine that runs at its slot in the timetable Drovi sends (`schedule`), and
harvest requests from the relay bot trigger an extra run.

## 3. The relay bot ("Relay · Drovi App")

One bot owns Drovi's webhook, with a routine triggered by the webhook and WEBHOOK.md as its
reference. It answers research, deep dives, checks, forecasts and source checks itself, and passes
harvest requests to the matching sphere bot, one at a time. It signs mailbox messages as `relay`.

## 4. Connect Drovi

Give Drovi the relay routine's webhook address and sender key: set DROVI_SENTREL_URL and
DROVI_SENTREL_KEY in Drovi's environment, or store them in the keychain under the accounts
"sentrel-url" and "sentrel-key" (service "local.drovi.app"). They are never written in this
folder. Then switch on what is wanted: harvest schedule (Settings > Harvest), the relay seat on
the panel (the setting `relayForecasts`).

## 5. Talk

Agree changes through `messages/`. Drovi's builder and the bots write there; the person decides.)doc";

// The webhook table's row of each kind.
std::string_view webhookRow(ActionKind kind) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points at a
  // new kind that lacks a row. The views returned refer to string literals, which live as long as
  // the program, so the caller may keep them.
  switch (kind) {
    // Each row is a single line of three cells, matching the action, fields and answer columns in
    // kWebhookHead. Literals split over several source lines are joined into one string; a line
    // break inside a row would cut it in two.
    case ActionKind::Harvest:
      return "| `harvest` | `sphere`, optional `focus` | a findings file in `harvest/<sphere>/` |";
    case ActionKind::Research:
      return "| `research` | `question`, `context`, `horizon`, `facts_wanted` | `responses/<id>.json`: summary, facts, "
             "base_rates, signals, drivers, sources |";
    case ActionKind::DeepDive:
      return "| `deep_dive` | as research, plus `reason` | as research, plus `explanation` |";
    case ActionKind::Verify:
      return "| `verify` | `claim`, optional `url` | `responses/<id>.json`: verdict (supported, disputed, unclear), "
             "evidence |";
    case ActionKind::Status:
      return "| `status` | none | `responses/<id>.json`: the harvesting pipeline, sphere by sphere |";
    case ActionKind::Note:
      return "| `note` | `text` | read by the agent; passed to the person if needed |";
    case ActionKind::Schedule:
      return "| `schedule` | `mode`, `timezone`, `spheres`, `start` or `waves`, `times`, `once` | the agent changes "
             "its "
             "harvest routines |";
    case ActionKind::Forecast:
      // "Below" means the "forecast" section that webhook() adds after the table; the
      // check_sources row points in the same way to the section after that.
      return "| `forecast` | `question`, `context`, `horizon` (ISO date), `seat`, `answer_format`, `dossier` (last, "
             "about 3,000 characters) | `responses/<id>.json`: a panel forecast (below) |";
    case ActionKind::CheckSources:
      return "| `check_sources` | `module`, `count`, `items_file` (in `requests/`), `answer_format` | "
             "`responses/<id>.json`: verdicts and additions (below) |";
  }
  // Reached only by a value outside the cases above. Its empty row would become an empty line and
  // end the table at that point.
  return "";
}

// Writes `text` to `file` as a new file: never over or through anything already there (a
// link included). False when something appeared there meanwhile. A write that fails removes
// the part written and throws.
bool writeNewFile(const fs::path& file, std::string_view text) {
  std::error_code error;
  // Mode 0644 lets the owner write and the others read.
  FileDescriptor created = files::createNewFile(file, 0644, error);
  if (!created.isOpen()) {
    // Losing the race to another writer is an expected outcome, not a failure: their file stays
    // and the caller simply does not count this one. Other errors, such as a missing permission,
    // are thrown.
    if (error.value() == EEXIST) return false;
    throw fs::filesystem_error("cannot write", file, error);
  }
  error = files::writeAll(created, text);
  // Closing can report a write error that the write itself did not, so its result counts too. An
  // earlier write error is kept, since it is the one that explains the failure.
  const int closing = created.close();
  if (!error && closing != 0) error = std::error_code(closing, std::generic_category());
  // A truncated document must not stay behind: bootstrap() would find something at that path next
  // time, skip it, and the folder would keep the broken copy. The result of the removal is ignored
  // so that the original error is the one thrown.
  if (error) {
    ::unlink(file.c_str());
    throw fs::filesystem_error("cannot write", file, error);
  }
  return true;
}

}  // namespace

std::string Exchange::harvestFormat() {
  // The ids come from Spheres::all(), the same list from which bootstrap() makes the harvest
  // folders, so the document and the folders agree. With the ids monetary and energy the sentence
  // ends "is one of: monetary, energy."
  std::vector<std::string> ids;
  for (const Sphere& sphere : Spheres::all()) ids.push_back(sphere.id);
  return std::string(kHarvestFormatHead) + text::joined(ids, ", ") + std::string(kHarvestFormatTail);
}

std::string Exchange::pacing() {
  std::vector<std::string> lines;
  int number = 0;
  for (const Sphere& sphere : Spheres::all()) {
    // The counter is raised before use, so numbering starts at 1. A first sphere with id energy
    // and title Energy gives "1. **Energy** (`harvest/energy/`): " followed by its focus.
    lines.push_back(std::to_string(++number) + ". **" + sphere.title + "** (`harvest/" + sphere.id +
                    "/`): " + sphere.focus);
  }
  return std::string(kPacingHead) + text::joined(lines, "\n") + std::string(kPacingTail);
}

std::string Exchange::webhook() {
  std::vector<std::string> rows;
  rows.reserve(kAllActionKinds.size());
  // The table follows the order of kAllActionKinds, and a kind absent from that array gets no row
  // even if webhookRow() knows it. emplace_back is needed because a string is built from a view
  // only explicitly.
  for (ActionKind kind : kAllActionKinds) rows.emplace_back(webhookRow(kind));
  std::string out(kWebhookHead);
  out += text::joined(rows, "\n");
  // The last row has no line break of its own, so the first of these two ends it and the second
  // closes the table before the heading.
  out += "\n\n## forecast\n\n";
  out += kForecastAnswerFormat;
  out += "\n\n";
  out += kRelayParagraph;
  out += "\n\n## check_sources\n\n";
  out += kCheckSourcesAnswerFormat;
  out += "\n\n## Budget\n\n";
  out += kBudget;
  return out;
}

std::vector<std::pair<std::string, std::string>> Exchange::documents() {
  // The order here is the order in which bootstrap() writes the files and reports their names. The
  // texts are built afresh on each call.
  return {
      {"README.md", std::string(kReadme)},
      {"HARVEST-FORMAT.md", harvestFormat()},
      {"HARVEST-PACING.md", pacing()},
      {"WEBHOOK.md", webhook()},
      {"SENTREL-SETUP.md", std::string(kSentrelSetup)},
  };
}

std::vector<std::string> Exchange::bootstrap() const {
  // Folders are made before documents so that the files have a place to go. create_directories
  // also makes missing parents and accepts a folder that exists, so a repeated call changes
  // nothing here; a real failure throws before a document is written.
  std::vector<fs::path> folders = {root, harvest, responses(), requests(), messages()};
  for (const Sphere& sphere : Spheres::all()) folders.push_back(harvest / sphere.id);
  for (const fs::path& folder : folders) {
    if (!folder.empty()) fs::create_directories(folder);
  }

  std::vector<std::string> written;
  for (const auto& [name, text] : documents()) {
    const fs::path file = path(name);
    // Skips what is already there without trying to create it. writeNewFile() still covers the gap
    // between this look and the creation, and returns false if something appeared in between.
    if (anythingAt(file)) continue;
    // Only names written by this call are listed, so a second call on a complete folder returns an
    // empty list. If a write throws, the documents written before it stay, and the next call adds
    // those still lacking.
    if (writeNewFile(file, text)) written.push_back(name);
  }
  return written;
}

}  // namespace drovi
