/*
 * Builds the bytes of an HTTP response and looks up request headers. The whole-response writer
 * calls the head writer and appends the body, so both must treat a 304 alike.
 */
#include "drovi/server/http_message.h"

#include "drovi/platform/text.h"

namespace drovi {

const std::string* WebhookRequest::header(std::string_view name) const {
  const auto found = headers.find(text::lowercased(name));
  // The pointer leads into `headers` itself, so it holds only while the request and that entry
  // live.
  return found == headers.end() ? nullptr : &found->second;
}

WebhookResponse WebhookResponse::json(int status, const JSONValue& value) {
  return WebhookResponse{status, "application/json", value.text(true)};
}

std::string_view httpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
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

std::string httpResponseHead(int status, std::string_view contentType, std::size_t bodySize,
                             std::initializer_list<HttpHeaderField> fields) {
  std::string bytes;
  // Only a starting capacity; a longer head makes the string grow.
  bytes.reserve(200);
  bytes += "HTTP/1.1 ";
  bytes += std::to_string(status);
  bytes += ' ';
  bytes += httpReasonPhrase(status);
  // Each piece begins with the CRLF that ends the line before it, so optional lines can be left
  // out without leaving a gap.
  bytes += "\r\nContent-Type: ";
  bytes += contentType;
  if (status != 304) {
    bytes += "\r\nContent-Length: ";
    bytes += std::to_string(bodySize);
  }
  for (const HttpHeaderField& field : fields) {
    bytes += "\r\n";
    bytes += field.name;
    bytes += ": ";
    bytes += field.value;
  }
  // The first CRLF ends the last header line, and the final pair forms the empty line that closes
  // the head.
  bytes += "\r\nConnection: close\r\n\r\n";
  return bytes;
}

std::string httpResponseBytes(int status, std::string_view contentType, std::string_view body,
                              std::initializer_list<HttpHeaderField> fields) {
  std::string bytes = httpResponseHead(status, contentType, body.size(), fields);
  if (status != 304) {
    // Makes room for head and body together, so the append need not reallocate.
    bytes.reserve(bytes.size() + body.size());
    bytes += body;
  }
  return bytes;
}

}  // namespace drovi
