#pragma once
// CLIClient: the model client for the vendors' command-line model tools, which answer with
// the user's own subscription: Claude Code (`claude`), the Grok command-line tool (`grok`)
// and Codex (`codex`).
//
// Every call starts the tool once as a child process (argument vector, never a shell) in a
// fresh private temporary folder that is removed afterwards, with standard input from
// /dev/null, in a session of its own without a terminal (a tool that opens /dev/tty cannot
// be stopped waiting for it), and with a watchdog (900 seconds unless told otherwise) that
// ends the tool and its helpers. A NUL byte in an argument becomes U+FFFD, so a prompt
// always reaches the tool whole. The child's environment is this process's with the search
// path prefixed and the key variables removed: those of the model providers and outside
// services, and every variable a provider record names as its key, so a subscription tool
// can never fall back to billing an API key. What the tool printed becomes an LLMResponse
// (cost 0) or the LLMError that tells the user what to do. Failure words (not signed in,
// out of date, out of usage) are looked for only where the tool reports a failure:
// standard error, its error fields, its output when it exits non-zero; never in the
// model's answer. A readable answer at status 0 is kept; a failure word on standard error
// beside it (an update notice) comes back as a notice for the log.
//
// Failures: LLMError as described per operation; the file-system errors of the Codex
// working folder and schema file pass through unchanged.
//
// Thread safety: a client is a plain value; any number of calls may run at once, each with
// its own child and folders. The only shared state is GrokXRefusal.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/user_defaults.h"
#include "drovi/llm/llm.h"

namespace drovi {

// Whether the Grok tool has refused its X search tools. Read from the user-defaults key
// "drovi.grok.xRefused" the first time it is needed; only ever changes from false to true,
// and is then written back so that it holds across runs. Safe from any thread.
class GrokXRefusal {
 public:
  explicit GrokXRefusal(UserDefaults& defaults) : defaults_(defaults) {}

  // The one shared by every client of the process, on UserDefaults::standard().
  static GrokXRefusal& shared();

  bool refused();
  // Sets the flag and stores it; a failure to store leaves it set for this process only.
  void markRefused();

 private:
  UserDefaults& defaults_;
  std::once_flag loaded_;
  std::atomic<bool> refused_{false};
};

class CLIClient final : public LLMClient {
 public:
  enum class Tool { ClaudeCode, Grok, Codex };

  // How long a child may run, and the grace between SIGTERM and SIGKILL (also the longest
  // wait for the pipes once the tool has exited).
  struct Limits {
    double timeoutSeconds = 900;
    double graceSeconds = 2;
  };

  // One run of a tool: the termination status (the exit status, or the number of the
  // signal that ended it) and both outputs as UTF-8 (ill-formed sequences replaced).
  struct RunResult {
    int32_t status = 0;
    std::string standardOutput;
    std::string standardError;
  };

  // `executable` is the tool's path; a leading "~" stands for the home folder.
  // `keyVariables` are the names of further variables to keep from the tool (those the
  // provider records name as their keys). The second form also takes the limits and the
  // refusal memory (which must outlive the client), for tests.
  CLIClient(Tool tool, std::string_view executable, std::vector<std::string> keyVariables = {});
  CLIClient(Tool tool, std::string_view executable, Limits limits, GrokXRefusal& xRefusal,
            std::vector<std::string> keyVariables = {});

  Tool tool() const { return tool_; }
  const std::string& executable() const { return executable_; }
  // The further variables kept from the tool.
  const std::vector<std::string>& keyVariables() const { return keyVariables_; }

  // Whether `executable` names a regular file the user may execute.
  bool isInstalled() const;

  // One answer. Fails with LLMError::notConfigured when the tool is missing, not signed in
  // or out of date; outOfUsage when its allowance is used up (the text carries the tool's
  // own words, reset time included); failed when it cannot start (an argument longer than
  // the system allows included), reports an error or exits non-zero without an answer;
  // badAnswer when a schema was asked for and the answer holds no JSON.
  LLMResponse complete(const LLMRequest& request, const std::string& model) override;

  // The tool's models, every price 0. Only the Grok tool is asked (it runs "models");
  // failing to start it fails as in complete().
  std::vector<ModelInfo> listModels() override;

  // The command line without the program: whole for Claude Code and Grok (before any
  // "--json-schema"), and the part common to every Codex call.
  std::vector<std::string> commandArguments(const LLMRequest& request, const std::string& model);

  // Runs `executable` with `arguments` (each NUL byte replaced by U+FFFD) to its end in a
  // fresh "drovi-cli-" folder and a session of its own, with childEnvironment of this
  // process's environment and `keyVariables`. Throws LLMError::failed "Could not start
  // <executable>: <reason>" when it cannot start.
  static RunResult run(const std::string& executable, const std::vector<std::string>& arguments, const Limits& limits,
                       const std::vector<std::string>& keyVariables = {});

  // `inherited` ("NAME=value" entries) without the variables of the registry of key variables
  // (records/key_variables.h: the model providers' and the outside services' keys) and
  // without those named in `keyVariables`, in order: the environment of any child that needs
  // none of them.
  static std::vector<std::string> withoutKeys(const std::vector<std::string>& inherited,
                                              const std::vector<std::string>& keyVariables = {});
  // The environment a tool runs with: withoutKeys(inherited, keyVariables) with PATH
  // prefixed by "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:".
  static std::vector<std::string> childEnvironment(const std::vector<std::string>& inherited,
                                                   const std::vector<std::string>& keyVariables = {});

  // The usage-limit line of a Codex reply ("hit your usage limit" or "quota exceeded"),
  // the last one, without a leading "ERROR:", at most 300 characters; none without one.
  static std::optional<std::string> codexLimit(std::string_view text);

  // Whether a Grok reply says that its X search tools were refused.
  static bool refusesXTool(const RunResult& result);

 private:
  std::vector<std::string> arguments(const LLMRequest& request, const std::string& model, bool xRefused) const;
  LLMResponse completeWithCodex(const LLMRequest& request, const std::string& model,
                                std::vector<std::string> arguments) const;

  Tool tool_;
  std::string executable_;
  Limits limits_;
  GrokXRefusal* xRefusal_;
  std::vector<std::string> keyVariables_;
};

}  // namespace drovi
