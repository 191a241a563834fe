#pragma once
// SentrelLink: what the engine knows of the Sentrel fleet of outside agents: its webhook
// address and key, whether the link is set up, how an edited address and key are checked and
// stored, and the exact request that commissions one piece of work from it.
//
// Address and key come from the first of: the environment variable (DROVI_SENTREL_URL,
// DROVI_SENTREL_KEY), taken as it is even when empty; nothing while DROVI_NO_KEYCHAIN is
// present; the keychain accounts "sentrel-url" and "sentrel-key". Nothing is cached.
//
// The key is a secret: it travels only in the request's key header. No log line, error text,
// action row or file written here holds it, and the model tools never see its variable.
//
// Thread safety: every function may be called from any thread. Nothing here throws except
// where a function says so.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"

namespace drovi::SentrelLink {

// The fleet's target id, in action.target and among the action targets.
inline constexpr std::string_view kTargetID = "sentrel";

// The webhook address, or "".
std::string url();
// The webhook key, or "". A key holding a control character (a line break, a tab, ...) is
// no key: it could only make a broken header.
std::string key();
// Why the key found cannot be used, naming where it came from and never its value
// ("DROVI_SENTREL_KEY holds a control character", or the keychain item "sentrel-key"); none
// when the key is fine or there is none.
std::optional<std::string> keyProblem();
// The address begins with "http".
bool isConfigured();

// Checks and stores an edited address and key (for a host's settings screen): both trimmed;
// an address that is not empty must begin with "http://" or "https://" and hold no space,
// else the message for the person comes back and nothing is stored, not even the key. A key
// pasted as a whole header line ("Authorization: Bearer KEY") is cut to the key itself. An
// empty address or key leaves the stored one unchanged. A failed store is ignored.
std::optional<std::string> save(std::string_view address, std::string_view key);

// The request body: one compact JSON object whose members come in a fixed order: action,
// id, question_id, question, context, horizon, seat (those present), then every other key in
// byte order, then answer_format and dossier. Values are compact JSON with sorted keys.
std::string body(const JSONValue::Object& fields);

// The key header for `key` under the header name `headerName` (the setting sentrelHeader):
// none for an empty key; for "Authorization" (any case) "Bearer KEY" unless the key already
// begins with "bearer " (any case); the key unchanged for any other header name.
std::optional<std::pair<std::string, std::string>> keyHeader(const std::string& headerName, const std::string& key);

// Whether `name` can name a header: one or more of the token characters of HTTP.
bool isHeaderName(std::string_view name);

// The webhook request commissioning the work in `fields`: a POST of body(fields) to `address`
// exactly, "Content-Type: application/json", the key header, a 60-second time-out.
HTTPRequest request(const std::string& address, const JSONValue::Object& fields, const std::string& headerName,
                    const std::string& key);

}  // namespace drovi::SentrelLink
