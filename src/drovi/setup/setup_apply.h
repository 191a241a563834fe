#pragma once
// The guided setup's two last steps: applying the fixes that are safe to make without the
// owner's hands (pointing providers at tools found elsewhere, discovering local servers'
// models, creating the exchange folder on request, rewriting the model-assignment file,
// marking the setup as reviewed), and the setup brief, one Markdown document of what this
// machine has, who does each job, what to do first and which participants are not ready.
//
// The reviewed mark is the settings key "setup.reviewed" (the time of the last apply); its
// presence tells a host application not to open on its setup screen.
//
// Thread safety: applySetup changes the provider list in one write transaction (reading it
// afresh), so concurrent edits are not lost. The rest keeps no state.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drovi {

class Engine;
struct SetupScan;
struct RolePlan;

// What applySetup did: one message per change made, and why the exchange folder could not be
// made when it was asked for and failed.
struct AppliedSetup {
  std::vector<std::string> messages;
  // "cannot make the exchange folder at ROOT (PATH: reason)"; none when not asked or made.
  std::optional<std::string> exchangeFailure;
};

// Applies the safe fixes in order: every participant with a found tool gets it as its
// provider's path ("NAME now uses PATH"; the list is saved once, only when something
// changed), local models are discovered, the exchange folder is created when
// `createExchange` ("Exchange folder ready at ROOT", with " (wrote A, B)" when documents
// were written; a failure adds no message but is returned, and the remaining steps still
// run), the model-assignment file is rewritten and "setup.reviewed" set to now. Throws what
// the provider list's write throws (SQLiteError, ProviderListError) before anything else is
// done.
AppliedSetup applySetup(Engine& engine, const SetupScan& scan, bool createExchange);

// The settings table holds "setup.reviewed".
bool setupReviewed(Engine& engine);

// Whether a host application should open on its setup screen: not once the setup was
// reviewed, nor when `environment` holds DROVI_SECTION, DROVI_TAB or DROVI_QUESTION (any
// value, the empty one too).
bool opensOnSetup(Engine& engine, const std::map<std::string, std::string>& environment);

// Where the brief goes: none without a "--brief" among `arguments`; the argument after the
// first "--brief" when there is one that does not begin with "-" (unchanged, so a relative
// path stays relative); else "SETUP-BRIEF.md" in `exchangeFolder`, or just
// "SETUP-BRIEF.md" without a folder.
std::optional<std::string> briefPath(const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& exchangeFolder);

// The brief's Markdown text. Reads nothing but its two arguments (dates are written in the
// user's locale and zone).
std::string setupBrief(const SetupScan& scan, const RolePlan& plan);

}  // namespace drovi
