/*
 * Opens libraries and finds symbols as untyped pointers; a failed open returns null and fills
 * reason, which is otherwise left untouched.
 */
#include "drovi/platform/loaded_library.h"

#include <dlfcn.h>

namespace drovi::detail {

void* openLibrary(const std::string& file, std::string& reason) {
  // RTLD_NOW makes unresolved functions fail here, not at their first call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    reason = text ? text : "unknown reason";
  }
  return handle;
}

void* librarySymbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

void closeLibrary(void* library) { ::dlclose(library); }

}  // namespace drovi::detail
