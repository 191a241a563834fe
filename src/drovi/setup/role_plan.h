#pragma once
// The role plan: for each of the ten jobs that models, people or agents do for the engine,
// who does it now, how well that is covered, a one-line note and the owner's steps to make
// it better. Built from a setup scan (setup_scan.h) and the provider registry's answers at
// the moment of planning (ready providers, the provider of each task, the panel, the
// distillers, where research goes).
//
// Nothing is stored and nothing fails: every missing input has its outcome in the role's
// rules. Thread safety: rolePlan reads the registry afresh and may run on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

class Engine;
struct SetupScan;

struct RolePlan {
  // How well a job is covered; ordered as declared.
  enum class Status {
    ok,        // covered well
    degraded,  // done, but worse than it could be
    missing,   // nothing can do it
    optional,  // an optional extra not set up, or covered only by a stand-in arrangement
  };

  struct Role {
    std::string id;
    std::string title;
    std::vector<std::string> who;  // display names; empty when nobody does the job
    Status status = Status::missing;
    std::string note;
    // The owner's steps; may be present also for an ok role (optional improvements).
    std::vector<std::string> fix;
  };

  // Always the ten roles, in order: reading, scan, harvest, research, panel, reasoning,
  // distil, embeddings, relay, exchange.
  std::vector<Role> roles;

  // The missing and degraded roles, in plan order.
  std::vector<Role> gaps() const;
};

// "ok", "degraded", "missing", "optional".
std::string_view toText(RolePlan::Status status);
// The status whose text is exactly `raw`; none for any other text.
std::optional<RolePlan::Status> rolePlanStatusFromText(std::string_view raw);

// Plans the ten roles from `scan` and the engine's registry now. Never throws.
RolePlan rolePlan(Engine& engine, const SetupScan& scan);

}  // namespace drovi
