#pragma once
// Libraries opened with dlopen at their first use instead of linked, so that a command that
// never needs one does not load it, and all it pulls in, at every start. Each user keeps a
// table of the functions it calls: `LibraryLoader` opens the file and fills the table,
// `LoadedOnce` keeps the table of the first successful load for the life of the process.

#include <atomic>
#include <mutex>
#include <string>

namespace drovi {

namespace detail {
// dlopen(file, RTLD_NOW | RTLD_LOCAL); on failure nullptr and the loader's reason in `reason`.
void* openLibrary(const std::string& file, std::string& reason);
void* librarySymbol(void* library, const char* symbol);
void closeLibrary(void* library);
}  // namespace detail

// Opens `file` and resolves functions from it. Failures throw `Error` (constructed from a
// string): "<label> <file> cannot be loaded: " followed by the loader's reason, or by "it has
// no function <symbol>". The library is closed again when the loader is destroyed, unless
// keep() was called: then it stays loaded for the life of the process.
// Not thread-safe; one loader is used by one thread.
template <typename Error>
class LibraryLoader {
 public:
  LibraryLoader(const std::string& label, const std::string& file)
      : prefix_(label + " " + file + " cannot be loaded: ") {
    std::string reason;
    handle_ = detail::openLibrary(file, reason);
    if (handle_ == nullptr) throw Error(prefix_ + reason);
  }
  ~LibraryLoader() {
    if (handle_ != nullptr && !kept_) detail::closeLibrary(handle_);
  }
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  // Sets `out` to the function `symbol`, or throws Error.
  template <typename Fn>
  void resolve(const char* symbol, Fn& out) {
    out = reinterpret_cast<Fn>(detail::librarySymbol(handle_, symbol));
    if (out == nullptr) throw Error(prefix_ + "it has no function " + symbol);
  }

  void keep() { kept_ = true; }

 private:
  std::string prefix_;
  void* handle_ = nullptr;
  bool kept_ = false;
};

// The table a loading function returns, made at the first get(), once even when several
// threads ask first; a load that throws leaves nothing behind and the next get() tries again.
// Thread-safe. Meant as a function-local static, so the table lives as long as the process.
template <typename Table>
class LoadedOnce {
 public:
  template <typename Load>
  const Table& get(Load&& load) {
    if (const Table* table = ready_.load(std::memory_order_acquire)) return *table;
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed) == nullptr) {
      table_ = load();
      ready_.store(&table_, std::memory_order_release);
    }
    return table_;
  }

 private:
  std::atomic<const Table*> ready_{nullptr};
  std::mutex mutex_;
  Table table_{};
};

}  // namespace drovi
