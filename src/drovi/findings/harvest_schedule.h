#pragma once
// The harvest timetable of the agent fleet: its sphere bots share search limits, so their
// harvests run one sphere at a time on a timetable the engine sets. The owner's schedule is
// kept under "harvest.schedule"; a send to the fleet is an action of kind schedule, and the
// last standing timetable sent is remembered under "harvest.schedule.sent" (the action's id)
// and "harvest.schedule.sentValue" (the schedule). Library operations for a host
// application's harvest settings: no command calls them.
//
// Thread safety: HarvestSchedule is a plain value; the operations on the engine or the store
// may be called from any thread (single settings writes on the shared connection). A store
// passed in is used only during the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/findings/commissioning.h"
#include "drovi/json/json_value.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;
class Store;

struct HarvestSchedule {
  // How the slots are laid out.
  enum class Mode { Hourly, Relay, Waves };

  // Timetable order of the sphere ids (not the order of Spheres::all).
  static const std::vector<std::string>& order();
  // The zone in which the fleet reads every time of the timetable.
  static constexpr std::string_view kTimeZone = "Europe/London";
  // Minutes between one slot and the next in the relay mode and within a wave.
  static constexpr int kRelayMinutes = 5;

  Mode mode = Mode::Hourly;
  std::string start = "06:00";  // HH:MM, hourly and relay modes
  std::vector<std::string> waveTimes = {"06:00", "14:00", "22:00"};
  std::vector<std::string> disabled;  // sphere ids left out

  bool operator==(const HarvestSchedule&) const = default;

  // The enabled sphere ids in timetable order.
  std::vector<std::string> spheres() const;
  // The enabled spheres cut into one group per wave time, consecutive runs of spheres(), the
  // first n mod w groups one sphere larger; no wave times give no groups.
  std::vector<std::vector<std::string>> waves() const;
  // (sphere id, slot "HH:MM") pairs: hourly start + 60 i, relay start + 5 i, waves each
  // wave's time + 5 j for the j-th sphere of its group; wave by wave. A time that does not
  // read counts as midnight; slots past midnight wrap to the next day's clock.
  std::vector<std::pair<std::string, std::string>> timetable() const;
  // Why the timetable will not work, or nothing: hourly "The last slots fall after
  // midnight." when the last slot (of a valid start) reaches 24:00; waves "Two waves are too
  // close: a wave takes about N minutes." when two valid wave times (also the last and the
  // first of the next day) lie less than N = 5 × the largest group apart; relay never.
  std::optional<std::string> warning() const;
  // The fields of the schedule request to the fleet. With `now`, one relay run of the
  // enabled spheres at once ("start" "now", "once" true) without changing the standing
  // timetable: no "waves" and no "times".
  JSONValue::Object payload(bool now) const;

  // The stored form: {"mode", "start", "waveTimes", "disabled"}, mode as its text.
  JSONValue json() const;
  // The schedule of a stored form; nothing unless it has all four keys of the right types
  // and a known mode (other keys are ignored).
  static std::optional<HarvestSchedule> fromJSON(const JSONValue& value);
  // Minutes after midnight of an "HH:MM" text: the pieces between ":" (empty ones dropped)
  // that are whole decimal numbers (a sign, digits) must be exactly two, hours 0-23 and
  // minutes 0-59; other pieces are dropped. Nothing when it does not read, also when a
  // number overflows.
  static std::optional<int> minutes(std::string_view time);
};

// "hourly", "relay", "waves".
std::string_view toText(HarvestSchedule::Mode mode);
std::optional<HarvestSchedule::Mode> harvestModeFromText(std::string_view text);
// "Hourly stagger", "Relay", "Three waves".
std::string_view title(HarvestSchedule::Mode mode);
// One line on what the mode does, for the settings screen.
std::string_view blurb(HarvestSchedule::Mode mode);

// The stored schedule ("harvest.schedule"), the default one when absent or unreadable.
HarvestSchedule harvestSchedule(Store& store);
// Stores the schedule under "harvest.schedule" (compact JSON); a database error is dropped.
void saveHarvestSchedule(Store& store, const HarvestSchedule& schedule);
// Sends the schedule to the fleet (an action of kind schedule to "sentrel", no question)
// and returns the action's id. Without `now` the schedule is saved first, and after a good
// send the id and the schedule go under "harvest.schedule.sent" and
// "harvest.schedule.sentValue"; with `now` (a one-off run) both stay as they were. The
// dispatch's error passes through unchanged, and the sent keys stay then. `commissioning` is the
// outside agents' own (agents/agent_services.h, agentCommissioning()) or a test's.
std::string sendHarvestSchedule(Engine& engine, const HarvestSchedule& schedule, bool now,
                                const Commissioning& commissioning);
// The schedule last sent with `now` false, or nothing.
std::optional<HarvestSchedule> sentHarvestSchedule(Store& store);
// The action row of that send, or nothing (none sent, or the row not found).
std::optional<ActionRecord> lastScheduleRequest(Engine& engine, const Commissioning& commissioning);

}  // namespace drovi
