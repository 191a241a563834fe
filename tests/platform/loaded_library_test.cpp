// Libraries loaded at run time: the errors of a library that cannot be loaded or is not the
// one asked for, as each user reports them, and the table kept after the first good load.

#include "drovi/platform/loaded_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drovi/net/curl_library.h"
#include "drovi/platform/sax_push_parser.h"
#include "drovi/platform/sha256.h"

namespace drovi {
namespace {

// The message of the error `load(file)` throws as `Error`; none when it loads.
template <typename Error, typename Load>
std::function<std::optional<std::string>(const char*)> failureOf(Load load) {
  return [load](const char* file) -> std::optional<std::string> {
    try {
      load(file);
    } catch (const Error& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  };
}

TEST(LoadedLibraryTest, ALibraryThatCannotBeLoadedOrIsNotTheOneAskedForFailsWithItsReason) {
  struct Case {
    const char* label;
    std::function<std::optional<std::string>(const char*)> failure;
    const char* firstFunction;
  } cases[] = {
      {"The HTTP library", failureOf<CurlUnavailable>([](const char* f) { detail::loadCurlLibrary(f); }),
       "curl_global_init"},
      {"The XML library", failureOf<XMLLibraryUnavailable>([](const char* f) { detail::loadXMLLibrary(f); }),
       "xmlInitParser"},
      {"The crypto library", failureOf<CryptoLibraryUnavailable>([](const char* f) { detail::loadCryptoLibrary(f); }),
       "EVP_MD_CTX_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A file that is not there: the loader's reason follows.
    const std::string absent = std::string(c.label) + " libdrovi-absent-library.so.9 cannot be loaded: ";
    const std::optional<std::string> missing = c.failure("libdrovi-absent-library.so.9");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->rfind(absent, 0), 0u) << *missing;
    EXPECT_GT(missing->size(), absent.size()) << *missing;
    // A library that loads but has none of the functions: the first one missing is named.
    EXPECT_EQ(c.failure("libc.so.6"),
              std::string(c.label) + " libc.so.6 cannot be loaded: it has no function " + c.firstFunction);
  }
}

// A table of the maths library's functions, and one that asks for a function no library has
// after one that it has.
struct MathsLibrary : LibraryFunctions {
  using LibraryFunctions::LibraryFunctions;
  decltype(&::cos) cosine = function("cos");
  decltype(&::hypot) hypotenuse = function("hypot");
};
struct WrongMathsLibrary : LibraryFunctions {
  using LibraryFunctions::LibraryFunctions;
  decltype(&::cos) cosine = function("cos");
  void (*missing)(int) = function("drovi_no_such_function");
  decltype(&::hypot) hypotenuse = function("hypot");
};
struct MathsUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(LoadedLibraryTest, ATableIsFilledInOrderAndNamesTheFirstFunctionMissing) {
  const MathsLibrary maths = loadLibrary<MathsLibrary, MathsUnavailable>("The maths library", "libm.so.6");
  EXPECT_EQ(maths.cosine(0.0), 1.0);
  EXPECT_EQ(maths.hypotenuse(3.0, 4.0), 5.0);
  // A copy calls the same functions.
  const MathsLibrary copy = maths;
  EXPECT_EQ(copy.hypotenuse(6.0, 8.0), 10.0);

  for (const KeepLoaded keep : {KeepLoaded::whenComplete, KeepLoaded::always}) {
    try {
      loadLibrary<WrongMathsLibrary, MathsUnavailable>("The maths library", "libm.so.6", keep);
      ADD_FAILURE() << "loaded";
    } catch (const MathsUnavailable& error) {
      EXPECT_STREQ(error.what(),
                   "The maths library libm.so.6 cannot be loaded: it has no function drovi_no_such_function");
    }
  }
  try {
    loadLibrary<MathsLibrary, MathsUnavailable>("The maths library", "libdrovi-absent-library.so.9");
    ADD_FAILURE() << "loaded";
  } catch (const MathsUnavailable& error) {
    EXPECT_EQ(std::string(error.what()).rfind("The maths library libdrovi-absent-library.so.9 cannot be loaded: ", 0),
              0u)
        << error.what();
  }
}

TEST(LoadedLibraryTest, TheTableIsMadeOnceAndALoadThatFailedIsTriedAgain) {
  LoadedOnce<int> once;
  int loads = 0;
  EXPECT_THROW(once.get([&]() -> int {
    ++loads;
    throw std::runtime_error("not there");
  }),
               std::runtime_error);
  EXPECT_EQ(once.get([&] { return ++loads * 10; }), 20);
  EXPECT_EQ(once.get([&] { return ++loads * 10; }), 20);
  EXPECT_EQ(loads, 2);
}

TEST(LoadedLibraryTest, ThreadsAskingFirstAtOnceShareOneLoad) {
  LoadedOnce<int> once;
  std::atomic<int> loads{0};
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<const int*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &once.get([&] { return ++loads; });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(loads.load(), 1);
  for (const int* table : seen) {
    EXPECT_EQ(table, seen[0]);
    EXPECT_EQ(*table, 1);
  }
}

}  // namespace
}  // namespace drovi
