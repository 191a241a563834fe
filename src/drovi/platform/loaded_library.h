#pragma once
// Libraries opened with dlopen at their first use instead of linked, so that a command that
// never needs one does not load it, and all it pulls in, at every start. Each user keeps a
// table of the functions it calls, each named once, as a struct deriving from
// LibraryFunctions whose members are initialised by function("symbol"), the member's type
// saying the function's type:
//
//   struct CryptoLibrary : LibraryFunctions {
//     using LibraryFunctions::LibraryFunctions;
//     decltype(&EVP_sha256) sha256 = function("EVP_sha256");
//   };
//   CryptoLibrary api = loadLibrary<CryptoLibrary, CryptoUnavailable>("The crypto library", "libcrypto.so.3");
//
// `loadLibrary` opens the file and looks the functions up in the order the members are
// declared; `LoadedOnce` keeps the table of the first successful load for the life of the
// process. (decltype takes no address, so the program does not link the library.)

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace drovi {

namespace detail {
// dlopen(file, RTLD_NOW | RTLD_LOCAL); on failure nullptr and the loader's reason in `reason`.
void* openLibrary(const std::string& file, std::string& reason);
void* librarySymbol(void* library, const char* symbol);
void closeLibrary(void* library);
}  // namespace detail

// Where the members of a table are looked up while it is made.
class LibrarySymbols {
 public:
  // The address of the function `symbol`; throws when the library has none.
  virtual void* function(const char* symbol) const = 0;

 protected:
  ~LibrarySymbols() = default;
};

// Opens `file`. Failures throw `Error` (constructed from a string): "<label> <file> cannot be
// loaded: " followed by the loader's reason, or by "it has no function <symbol>". The library
// is closed again when the loader is destroyed, unless keep() was called: then it stays
// loaded for the life of the process.
// Not thread-safe; one loader is used by one thread.
template <typename Error>
class LibraryLoader final : public LibrarySymbols {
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

  void* function(const char* symbol) const override {
    void* address = detail::librarySymbol(handle_, symbol);
    if (address == nullptr) throw Error(prefix_ + "it has no function " + symbol);
    return address;
  }

  void keep() { kept_ = true; }

 private:
  std::string prefix_;
  void* handle_ = nullptr;
  bool kept_ = false;
};

// Whether a library stays loaded when one of its functions is missing: by default it is
// closed again; `always` for a library that cannot be unloaded safely once opened (one that
// registers types with a runtime shared by the process).
enum class KeepLoaded { whenComplete, always };

// Opens `file` and makes the table `Table` of its functions. Throws `Error` as LibraryLoader
// does, naming the first function that is missing. The library stays loaded for the life of
// the process once the table is made (and, with KeepLoaded::always, even when it is not).
template <typename Table, typename Error>
Table loadLibrary(const std::string& label, const std::string& file, KeepLoaded keep = KeepLoaded::whenComplete);

// The base of a table of functions (see the top of this file). Tables are made by
// loadLibrary only.
class LibraryFunctions {
 public:
  explicit LibraryFunctions(const LibrarySymbols& symbols) : symbols_(&symbols) {}

 protected:
  // A function's address, which converts to the function pointer type of the member it
  // initialises.
  class Address {
   public:
    explicit Address(void* address) : address_(address) {}
    template <typename Fn>
    requires std::is_function_v<std::remove_pointer_t<Fn>>
    operator Fn() const noexcept { return reinterpret_cast<Fn>(address_); }

   private:
    void* address_;
  };

  // The function `symbol` of the library being loaded. Throws the loader's error when it is
  // missing. Only for the initialisers of a table's members.
  Address function(const char* symbol) const { return Address(symbols_->function(symbol)); }

 private:
  template <typename Table, typename Error>
  friend Table loadLibrary(const std::string& label, const std::string& file, KeepLoaded keep);

  const LibrarySymbols* symbols_;  // only while the table is made; then null
};

template <typename Table, typename Error>
Table loadLibrary(const std::string& label, const std::string& file, KeepLoaded keep) {
  static_assert(std::is_base_of_v<LibraryFunctions, Table>);
  LibraryLoader<Error> library(label, file);
  if (keep == KeepLoaded::always) library.keep();
  Table table(library);
  library.keep();
  static_cast<LibraryFunctions&>(table).symbols_ = nullptr;
  return table;
}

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
      table_.emplace(load());
      ready_.store(&*table_, std::memory_order_release);
    }
    return *table_;
  }

 private:
  std::atomic<const Table*> ready_{nullptr};
  std::mutex mutex_;
  std::optional<Table> table_;
};

}  // namespace drovi
