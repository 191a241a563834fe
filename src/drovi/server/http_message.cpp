#include "drovi/server/http_message.h"

#include "drovi/platform/text.h"

namespace drovi {

const std::string* WebhookRequest::header(std::string_view name) const {
  const auto found = headers.find(text::lowercased(name));
  return found == headers.end() ? nullptr : &found->second;
}

WebhookResponse WebhookResponse::json(int status, const JSONValue& value) {
  return WebhookResponse{status, "application/json", value.text(true)};
}

std::string_view httpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

}  // namespace drovi
