#pragma once
// Leads: findings worth checking rather than believing, one per stored signal, in table
// lead. An idea is a harvest item that the fleet handed in as an idea or lead (the harvest
// reader passes them in); a claim is a community signal of the last 14 days whose own text
// says it is unverified, alleged or rumoured. A lead is sent out for a check (an action of
// kind verify, to the fleet or to a model with search) and its verdict read back once the
// action has finished: supported, disputed or unclear.
//
// The ingest pass calls refreshLeads (through the harvest reader) and settleLeads; leads,
// openLeadCount, setLead and verifyLead are library operations for a host application's
// leads screen, which no command calls.
//
// Failures: none of these throws a database error (a failed statement is passed over, a
// failed query counts as no rows; a damaged file still throws). verifyLead throws when no
// one can check the lead or the dispatch fails, and leaves the lead as it was then.
//
// Thread safety: callable from any thread (the shared connection); the ingest pass runs
// refreshLeads and settleLeads one pass at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/findings/commissioning.h"
#include "drovi/platform/clock.h"

namespace drovi {

class Engine;
class Store;

struct Lead {
  enum class Origin { idea, claim };
  enum class Status { open, checking, supported, disputed, unclear, dismissed };

  std::int64_t signalID = 0;  // the lead's identity
  Origin origin = Origin::idea;
  Status status = Status::open;
  std::string check;     // how to check it (an idea's hint; empty for claims)
  std::string actionID;  // the last check action sent; empty until one is sent
  std::string note;      // what the last check said, or why it failed
  std::string title;     // the signal's title, body and source name
  std::string body;
  std::string sourceName;
  std::optional<std::string> url;  // the address after the body's last " Source: " marker
  std::string sphere;              // sphere id from the source name; empty when none fits
  TimePoint foundAt = 0;           // when the signal was fetched

  bool operator==(const Lead&) const = default;

  // The body up to its last " Source: " marker (the whole body without one). The marker is
  // the last thing the harvest reader writes, so a summary that quotes the words itself
  // keeps its own text.
  std::string summary() const;
};

// "idea", "claim"; "open", "checking", "supported", "disputed", "unclear", "dismissed".
std::string_view toText(Lead::Origin origin);
std::string_view toText(Lead::Status status);
std::optional<Lead::Status> leadStatusFromText(std::string_view text);
// Every status in its listing order.
const std::vector<Lead::Status>& allLeadStatuses();

namespace Leads {

// The phrases that make a recent community signal a claim, in this order.
inline constexpr std::string_view kClaimMarkers[] = {
    "unverified", "claim", "allegedly", "rumour", "rumor", "could not be confirmed", "not confirmed",
};
// Community signals fetched within this many seconds (14 days) are swept for claims.
inline constexpr double kClaimWindow = 1'209'600;
// The claim text sent for a check is cut to this many characters.
inline constexpr std::size_t kClaimCharacters = 1'500;
// A failed check's note keeps this many characters of the failure.
inline constexpr std::size_t kFailureCharacters = 200;

// The url of a body: after its last " Source: " marker, trimmed of spaces and tabs, up to
// the first blank, when that begins with "http"; nothing otherwise.
std::optional<std::string> url(std::string_view body);
// The sphere id whose title the source name names once "Sentrel: " and " (community)" are
// removed; empty when none does.
std::string sphere(std::string_view sourceName);

// The verdict of a finished check from its lower-cased verdict word: supported when a word
// of it begins with "support", or it is exactly "true" or "confirmed"; else disputed when a
// word begins with "disput" or "refut", or it is exactly "false"; else unclear. A stem
// counts only at the start of a word that does not follow "not" or "no", so "unsupported",
// "not supported" and "undisputed" go on to the later rules.
Lead::Status verdict(std::string_view word);

}  // namespace Leads

// Stores the ideas (signal URL -> check hint; a URL no signal has adds nothing, a signal that
// has a lead keeps it unchanged) and sweeps the community signals of the last 14 days whose
// lower-cased body holds a claim marker into claims. Returns how many leads were added.
std::int64_t refreshLeads(Store& store, const Clock& clock, const std::map<std::string, std::string>& ideas);

// Reads the finished check actions of the leads that are checking: an action in error puts
// its lead back to open with the note "The check failed: " and the first 200 characters of
// the failure; a done one sets the verdict (see Leads::verdict, from the answer's "verdict",
// else its "status") and as note the answer's "summary", else its first evidence entry,
// else "". Returns how many leads it settled.
std::int64_t settleLeads(Store& store, const Clock& clock);

// The leads in any of `statuses` (none: no leads), of `origin` when given, ideas first and
// each group newest first (by the signal's fetch time), at most `limit`.
std::vector<Lead> leads(Store& store, const std::vector<Lead::Status>& statuses, std::optional<Lead::Origin> origin,
                        std::int64_t limit);
// The number of open ideas.
std::int64_t openLeadCount(Store& store);
// Sets a lead's status and, when a note is given, its note (an empty one clears it).
void setLead(Store& store, const Clock& clock, std::int64_t signalID, Lead::Status status,
             const std::optional<std::string>& note);

// Sends the lead out for a check and returns the check action's id: the target of the
// research task (the fleet when its webhook is set up, else a model with search), an action
// of kind verify with the fields "claim" (title, ". ", summary and " Suggested check: " with
// the hint when there is one, at most 1,500 characters), "url" ("" without one) and "lead"
// (the signal id). The lead is then checking with that action, and settleLeads runs at once,
// so a check that finished during the dispatch is settled before this returns.
// Throws LLMError notConfigured "No one is available to check it. Set up Sentrel's webhook or
// connect a model with search." when nothing can do research, and the dispatch's error when
// sending fails; the lead is unchanged then. `commissioning` is the outside agents' own
// (agents/agent_services.h, agentCommissioning()) or a test's.
std::string verifyLead(Engine& engine, const Lead& lead, const Commissioning& commissioning);

}  // namespace drovi
