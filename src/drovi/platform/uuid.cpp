/*
 * Draws a random UUID with libuuid and returns it as text.
 */
#include "drovi/platform/uuid.h"

#include <uuid/uuid.h>

namespace drovi {

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace drovi
