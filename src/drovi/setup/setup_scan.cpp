/*
 * Surveys the machine in one synchronous pass: scanSetup takes the time and the provider list
 * once, turns each provider into a participant, then asks the local model server, reads the memory
 * size and looks at the relay settings and the exchange folder. The status word is the hinge:
 * statusOf picks it, and readiness, the found path and the fix steps are derived by comparing that
 * exact text, so rewording one means changing its comparisons too. A missing tool is looked for in
 * fixed folders first and through a login shell last, because the shell is the slow step.
 */
#include "drovi/setup/setup_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/cli_client.h"
#include "drovi/llm/ollama_client.h"
#include "drovi/llm/on_device_client.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/files.h"
#include "drovi/platform/process.h"
#include "drovi/platform/system_info.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"

namespace drovi {

namespace fs = std::filesystem;

namespace {

// Where the vendors' installers and the usual package managers put command-line tools.
constexpr std::string_view kToolFolders[] = {
    "~/.local/bin",  "/opt/homebrew/bin", "/usr/local/bin", "~/.npm-global/bin", "~/.bun/bin",          "~/.grok/bin",
    "~/bin",         "~/.local/node/bin", "~/.volta/bin",   "~/Library/pnpm",    "~/.local/share/pnpm", "~/.yarn/bin",
    "/opt/local/bin"};
// Every version under this folder has a bin folder of its own, so locate has to list the directory
// at run time and cannot name one path in the table above.
constexpr std::string_view kNodeVersions = "~/.nvm/versions/node";

// The local server's model list: one request, no retries, a small reply.
constexpr double kLocalScanTimeout = 3;
constexpr size_t kLocalListMaxBytes = size_t{4} << 20;
// The login shell's output: a path or two, and whatever the owner's profile prints.
constexpr size_t kShellMaxOutputBytes = size_t{1} << 20;
constexpr double kShellGraceSeconds = 0.5;

// The head stops inside an open backtick, the command name goes in between and the tail closes it,
// so for "claude" the step shows `command -v claude`. The two halves have to be edited together.
constexpr std::string_view kNotFoundStepHead =
    "Already installed somewhere Drovi did not find? Press Choose\u2026 beside it in Settings \u203a Setup, or paste "
    "what "
    "`command -v ";
constexpr std::string_view kNotFoundStepTail = "` prints into Path to the tool in Settings \u203a Models.";

// shellLocate pastes the name unquoted into a shell command line, so this check keeps spaces,
// quotes, semicolons and slashes out of it. The encoding is checked before decoding, and the test
// runs on code points, so letters beyond ASCII pass too. An empty name fails, which covers the
// kinds for which toolCommand has no command.
bool validToolName(std::string_view tool) {
  if (tool.empty() || !text::isValidUTF8(tool)) return false;
  for (char32_t c : text::toUTF32(tool)) {
    if (c != U'-' && !text::isLetter(c) && !text::isNumber(c)) return false;
  }
  return true;
}

// The status word of one provider, and where its missing tool was found.
struct ProviderStatus {
  std::string word;
  std::optional<std::string> foundAt;
};

// The order of the tests decides the word: a disabled provider stops at once, the kind's own test
// comes next, and the registry is asked last and can only demote a "ready". A provider with a key
// that the registry does not call ready ends as "resting" when the engine knows a resting time for
// it, else as "not ready".
ProviderStatus statusOf(Engine& engine, const ProviderConfig& p, const SetupScanOptions& options, TimePoint now) {
  ProviderStatus s;
  if (!p.enabled) {
    s.word = "switched off";
    return s;  // never tested for readiness
  }
  if (isSubscription(p.kind)) {
    // For the subscription kinds baseURL holds the path of a command-line tool, not a web address,
    // hence the tilde expansion and the file test.
    if (files::isExecutableFile(files::expandTilde(p.baseURL))) {
      s.word = engine.restingUntil(p, now) ? "resting" : "ready";
    } else {
      const std::string_view command = toolCommand(p.kind);
      // A function given in the options replaces the whole search, folders and shell alike. The
      // search runs only when the configured path holds no executable file.
      std::optional<std::string> found = options.locate ? options.locate(command) : locate(command);
      if (found) {
        s.word = "found elsewhere";
        s.foundAt = std::move(found);
      } else {
        s.word = "not installed";
      }
    }
  } else if (p.kind == ProviderKind::ollama) {
    // A chosen model is enough here. This branch sends the server no request; localModels does
    // that separately and its answer does not change this word.
    s.word = p.model.empty() ? "no model" : "ready";
  } else if (p.kind == ProviderKind::appleOnDevice) {
    // An empty reason means the model is available. Any other text becomes the status as it
    // stands, so the status words are not a closed set.
    const std::string reason = options.onDeviceModel ? AppleOnDevice::unavailableReason(*options.onDeviceModel)
                                                     : AppleOnDevice::unavailableReason();
    s.word = reason.empty() ? "ready" : reason;
  } else {
    s.word = ProviderRegistry::hasKey(p) ? "ready" : "no key";
  }
  if (s.word == "ready" && !engine.registry().isReady(p)) {
    s.word = engine.restingUntil(p, now) ? "resting" : "not ready";
  }
  return s;
}

SetupScan::Participant participantOf(Engine& engine, const ProviderConfig& p, const SetupScanOptions& options,
                                     TimePoint now) {
  ProviderStatus status = statusOf(engine, p, options, now);
  SetupScan::Participant out;
  out.id = p.id;
  out.name = p.name;
  out.kind = p.kind;
  out.ready = status.word == "ready";
  out.capabilities = p.capabilities();
  out.lastWorked = UsageStore(engine.store().db(), engine.clock()).lastUsage(p.id);
  // This case bypasses fixSteps, whose steps would tell the owner to install a tool that is
  // already there. foundAt can be dereferenced because statusOf sets it in the same branch as this
  // word.
  if (status.word == "found elsewhere") {
    out.fix = {"Drovi will point at " + *status.foundAt + " (Apply)."};
  } else {
    out.fix = fixSteps(p, status.word);
    if (status.word == "not installed") {
      out.fix.push_back(std::string(kNotFoundStepHead) + std::string(toolCommand(p.kind)) +
                        std::string(kNotFoundStepTail));
    }
  }
  // Moved last, since the comparisons and the fix text above still read both members.
  out.status = std::move(status.word);
  out.foundAt = std::move(status.foundAt);
  return out;
}

// The first Ollama provider's server (switched off or not) and the models it lists.
SetupScan::LocalModels localModels(const std::vector<ProviderConfig>& providers) {
  SetupScan::LocalModels local;
  const auto server = std::find_if(providers.begin(), providers.end(),
                                   [](const ProviderConfig& p) { return p.kind == ProviderKind::ollama; });
  if (server == providers.end()) return local;
  try {
    HTTPRequest request;
    request.url = server->baseURL + "/api/tags";
    request.timeoutSeconds = kLocalScanTimeout;
    request.connectTimeoutSeconds = kLocalScanTimeout;
    HTTPOptions limits;
    limits.maxBodyBytes = kLocalListMaxBytes;
    const JSONValue reply = JSONValue::parse(HTTP::send(request, 0, limits));
    // Set after the reply has both arrived and parsed as JSON, so something else answering at that
    // address with a web page does not count as a running server.
    local.running = true;
    for (const ModelInfo& model : OllamaClient::parseModels(reply)) local.models.push_back(model.id);
  } catch (const TransportError&) {
    return local;  // not running: no connection or a malformed address
  } catch (const LLMError&) {
    return local;  // an error status
  } catch (const JSONParseError&) {
    return local;
  }
  // A case-sensitive substring test on the name: "embeddinggemma" counts, and the model itself is
  // not asked what it can do.
  local.hasEmbedding = std::any_of(local.models.begin(), local.models.end(),
                                   [](const std::string& name) { return name.find("embed") != std::string::npos; });
  return local;
}

// The newest modification time of anything beneath `folder`, at any depth.
std::optional<TimePoint> newestBeneath(const fs::path& folder) {
  std::optional<TimePoint> newest;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    // A failed step ends the walk but keeps the newest time seen so far, so the result may then
    // cover only part of the tree.
    if (error) break;
    if (const auto t = files::modificationTime(it->path())) newest = newest ? std::max(*newest, *t) : *t;
  }
  return newest;
}

}  // namespace

std::int64_t SetupScan::LocalModels::roundedMemoryGB() const {
  // The comparison is negated so that NaN, which fails every comparison, also lands here. The
  // bound lies just under 2^63 (about 9.22e18), which keeps llround within its range.
  if (!(std::fabs(memoryGB) < 9.0e18)) return 0;  // not finite, or beyond the 64-bit range
  return static_cast<std::int64_t>(std::llround(memoryGB));
}

// The views point at string literals and stay valid for the whole run. A new kind with a tool
// needs a case here, or its lookup gets an empty name.
std::string_view toolCommand(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::claudeCode:
      return "claude";
    case ProviderKind::grokCLI:
      return "grok";
    case ProviderKind::codexCLI:
      return "codex";
    default:
      return "";
  }
}

// The limits are exclusive and tested in rising order: 16 gives "about 7 to 9 billion", and
// exactly 20 already falls in the next band. The value arrives unrounded, so 11.9 stays in the
// lowest band.
std::string suggestedModelSize(double memoryGB) {
  if (memoryGB < 12) return "about 3 to 4 billion";
  if (memoryGB < 20) return "about 7 to 9 billion";
  if (memoryGB < 40) return "about 12 billion (27 billion fits only if little else runs)";
  if (memoryGB < 80) return "about 27 to 32 billion";
  return "70 billion or more";
}

// The three words tested first have the same answer for every kind, so they must come before the
// switch. Words such as "no key" and "not ready" are not told apart: the kind alone picks the
// steps.
std::vector<std::string> fixSteps(const ProviderConfig& provider, std::string_view status) {
  if (status == "ready") return {};
  if (status == "switched off") return {"Switch " + provider.name + " on in Settings > Models."};
  if (status == "resting") return {"Nothing to do: it rejoins when its allowance resets."};
  switch (provider.kind) {
    case ProviderKind::grok:
      return {"Create an API key at https://console.x.ai and add it in Settings > Models (kept in the keychain)."};
    case ProviderKind::claude:
      return {
          "Create an API key at https://console.anthropic.com/settings/keys and add it in Settings > Models (kept in "
          "the keychain)."};
    case ProviderKind::openAICompatible:
      return {"Add an API key for " + provider.name + " in Settings > Models, or switch it off if unused."};
    case ProviderKind::gemini:
      return {
          "Create an API key at https://aistudio.google.com/apikey and add it in Settings > Models (kept in the "
          "keychain).",
          "Gemini searches with Google, so it can do the live scans and research without Grok."};
    case ProviderKind::ollama:
      return {"Install Ollama from https://ollama.com and start it.",
              "Run `ollama pull embeddinggemma` for embeddings.",
              "Pull a chat model sized for this machine (see Local models)."};
    case ProviderKind::claudeCode:
      return {
          "Install Claude Code (https://docs.anthropic.com/en/docs/claude-code/setup).",
          "Run `claude` in Terminal and sign in with your Claude subscription.",
          "Drovi calls it with no MCP servers or tools, so calls are small; Settings > Sweep shows its allowances."};
    case ProviderKind::grokCLI:
      return {"Install the Grok CLI from xAI.", "Run `grok login` and sign in with your SuperGrok subscription.",
              "It bills the Grok Build allowance, which is separate from Sentrel's."};
    case ProviderKind::codexCLI:
      return {"Install Codex: `brew install codex` (or `npm install -g @openai/codex`).",
              "Run `codex login` and sign in with your ChatGPT plan."};
    case ProviderKind::appleOnDevice:
      return {"Needs a Mac with Apple silicon on macOS 26 or later.",
              "Turn on Apple Intelligence in System Settings > Apple Intelligence & Siri, and let its model finish "
              "downloading.",
              "Free and private, with a small context: Drovi gives it light jobs such as locating places."};
  }
  return {};
}

std::optional<std::string> shellLocate(std::string_view tool, double deadlineSeconds) {
  if (!validToolName(tool)) return std::nullopt;
  const char* shellVariable = std::getenv("SHELL");
  // An unset and an empty variable both fall back. The null test has to come first, because a
  // string cannot be built from a null pointer.
  const std::string shell = shellVariable != nullptr && *shellVariable != '\0' ? shellVariable : "/bin/sh";

  ProcessOptions options;
  // The flags make the shell read its interactive and login startup files, where additions to PATH
  // usually live. For an alias or a function `command -v` prints no plain path, and the test for a
  // leading "/" below drops such a line.
  options.arguments = {"-ilc", "command -v " + std::string(tool)};
  options.environment = CLIClient::withoutKeys(currentEnvironment());
  options.timeoutSeconds = deadlineSeconds;
  options.graceSeconds = kShellGraceSeconds;
  options.maxOutputBytes = kShellMaxOutputBytes;
  options.newSession = true;
  ProcessResult result;
  try {
    result = runProcess(shell, options);
  } catch (const ProcessStartError&) {
    return std::nullopt;
  }
  // A run that hit the deadline is dropped even if it had already printed a path.
  if (result.timedOut) return std::nullopt;

  const std::string output = text::repairUTF8(result.standardOutput);
  // Startup files print before the command answers, so a later line replaces an earlier one:
  // "/etc/motd", then "/usr/local/bin/codex", leaves the second.
  std::optional<std::string> last;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline runs to the end of the output; start then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = output.size();
    if (end > start && output[start] == '/') last = output.substr(start, end - start);
    start = end + 1;
  }
  if (last && files::isExecutableFile(*last)) return last;
  return std::nullopt;
}

// The try block spans the whole body, so a missing home folder ends the search at the first "~"
// and the shell is not asked either.
std::optional<std::string> locate(std::string_view tool) try {
  std::vector<fs::path> folders;
  for (std::string_view folder : kToolFolders) folders.emplace_back(files::expandTilde(folder));
  const std::string nodeVersions = files::expandTilde(kNodeVersions);
  std::vector<std::string> versions;
  std::error_code error;
  for (fs::directory_iterator it(nodeVersions, error), end; !error && it != end; it.increment(error)) {
    versions.push_back(it->path().filename().string());
  }
  // A missing versions folder sets the error and is no failure of the search: its bin folders are
  // left out and the fixed ones still count.
  if (!error) {
    std::sort(versions.begin(), versions.end(), std::greater<>());
    for (const std::string& version : versions) folders.emplace_back(nodeVersions + "/" + version + "/bin");
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / std::string(tool);
    // The first match wins, so the order of the folders is their precedence, with the fixed ones
    // ahead of the node versions.
    if (files::isExecutableFile(candidate)) return candidate.string();
  }
  return shellLocate(tool);
} catch (const files::HomeFolderError&) {
  return std::nullopt;  // no home folder to expand "~" with
}

SetupScan scanSetup(Engine& engine, const SetupScanOptions& options) {
  SetupScan scan;
  ProviderRegistry& registry = engine.registry();
  // One instant serves every provider, so their resting states are judged against the same time.
  const TimePoint now = engine.clock().now();
  const std::vector<ProviderConfig> providers = registry.providers();
  for (const ProviderConfig& p : providers) scan.participants.push_back(participantOf(engine, p, options, now));

  // This assigns the whole struct, so the memory and the suggested size have to be filled in
  // afterwards or they would be overwritten.
  scan.local = localModels(providers);
  // The divisor is 2^30: 17179869184 bytes give 16.0.
  scan.local.memoryGB = static_cast<double>(physicalMemoryBytes()) / 1073741824.0;
  scan.local.suggestedSize = suggestedModelSize(scan.local.memoryGB);

  // Searching backwards from position 0 can match only at the start, so this is a prefix test, and
  // "https" passes it too.
  scan.sentrelConfigured = SentrelLink::url().rfind("http", 0) == 0;
  scan.relayOn = registry.settings().relayForecasts;
  try {
    // When this call throws, the three exchange fields keep their defaults and the scan goes on
    // with the embedder.
    const Exchange folder = exchange(engine);
    scan.exchangePath = folder.root.string();
    scan.exchangeExists = folder.exists();
    scan.lastHarvest = newestBeneath(folder.harvest);
  } catch (const files::HomeFolderError&) {
    // No home folder to expand "~" with: no exchange folder.
  }
  scan.embedder = engine.embedder().backendLabel();
  return scan;
}

}  // namespace drovi
