#pragma once
// The registry of key variables: every environment variable that holds a key, a token or an
// address kept as a secret, with the Secret Service account the same secret is stored under
// and what it is for. It is the one list the program keeps of them:
// - the command-line model client keeps every one of them out of a tool's environment
//   (llm/cli_client.h), so a key added here never reaches a tool that does not need it;
// - each service's key lookup takes its variable and account from here
//   (Keychain::lookUp, providers/keychain.h);
// - the settings editor tells a key from a setting and names the account a key goes under.
// The built-in and preset model providers name their variables in their own records
// (providers/provider_config.h); a test holds that each of those is listed here too, under
// the provider's id as account.
//
// Thread safety: constant data; any thread.

#include <array>
#include <string_view>

namespace drovi {

struct KeyVariable {
  std::string_view variable;  // the environment variable, "XAI_API_KEY"
  std::string_view account;   // the Secret Service account of the same secret, "grok"
  std::string_view purpose;   // what it is for, one line

  constexpr bool operator==(const KeyVariable&) const = default;
};

namespace KeyVariables {

// The services' own entries, for their lookups.
inline constexpr KeyVariable perplexity{"PERPLEXITY_API_KEY", "search-perplexity", "the Perplexity search key"};
inline constexpr KeyVariable brave{"BRAVE_API_KEY", "search-brave", "the Brave search key"};
inline constexpr KeyVariable exa{"EXA_API_KEY", "search-exa", "the Exa search key"};
inline constexpr KeyVariable fred{"FRED_API_KEY", "fred-key", "the economic-data (FRED) key"};
inline constexpr KeyVariable metaculus{"METACULUS_TOKEN", "metaculus-token", "the forecasting site's bot token"};
inline constexpr KeyVariable sentrelKey{"DROVI_SENTREL_KEY", "sentrel-key", "the agent fleet's key"};
inline constexpr KeyVariable sentrelURL{"DROVI_SENTREL_URL", "sentrel-url",
                                        "the agent fleet's webhook address, kept as its key is"};

// Every entry: the model providers (built in, then the hosted presets), then the services.
inline constexpr std::array<KeyVariable, 19> all = {{
    {"XAI_API_KEY", "grok", "the xAI (Grok) API key"},
    {"ANTHROPIC_API_KEY", "claude", "the Anthropic (Claude) API key"},
    {"OPENAI_API_KEY", "openai", "the OpenAI API key"},
    {"GEMINI_API_KEY", "gemini", "the Google Gemini API key"},
    {"OPENROUTER_API_KEY", "openrouter", "the OpenRouter key"},
    {"GROQ_API_KEY", "groq", "the Groq key"},
    {"TOGETHER_API_KEY", "together", "the Together AI key"},
    {"DEEPSEEK_API_KEY", "deepseek", "the DeepSeek key"},
    {"MISTRAL_API_KEY", "mistral", "the Mistral key"},
    {"HF_TOKEN", "huggingface", "the Hugging Face token"},
    {"CEREBRAS_API_KEY", "cerebras", "the Cerebras key"},
    {"FIREWORKS_API_KEY", "fireworks", "the Fireworks key"},
    perplexity,
    brave,
    exa,
    fred,
    metaculus,
    sentrelKey,
    sentrelURL,
}};

// The entry of `variable` (exact name); null when it is none of the registry's.
constexpr const KeyVariable* find(std::string_view variable) {
  for (const KeyVariable& entry : all) {
    if (entry.variable == variable) return &entry;
  }
  return nullptr;
}

}  // namespace KeyVariables

}  // namespace drovi
