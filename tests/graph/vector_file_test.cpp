// The shared copy of the vectors as a file (graph/vector_file.h): every read checks what it
// read, by block or by row, so a byte changed anywhere in a row it reads is caught whichever
// way it is read; and a copy of the first format, which holds no blocks' digests, is refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovi/graph/vector_file.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kVectorsOffset = 4096;

// Byte [at, at + 1) of the file changed in place.
void flipByte(const std::string& path, std::uintmax_t at) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  const char byte = static_cast<char>(file.get() ^ 0x5A);
  file.seekp(static_cast<std::streamoff>(at));
  file.put(byte);
}

std::vector<std::uint8_t> bytesOf(const std::vector<float>& floats) {
  std::vector<std::uint8_t> bytes(floats.size() * sizeof(float));
  std::memcpy(bytes.data(), floats.data(), bytes.size());
  return bytes;
}

// How a test reads rows of a copy: the floats of each row read by its place in the copy, or
// none when the read failed.
using Reading = std::function<std::optional<std::vector<std::vector<float>>>(const VectorFile&)>;

Reading listedRows(std::vector<std::uint32_t> rows) {
  return [rows](const VectorFile& copy) -> std::optional<std::vector<std::vector<float>>> {
    std::vector<std::vector<float>> out(copy.rows());
    std::vector<float> buffer;
    const bool whole = copy.readRows(rows, buffer, [&](std::size_t k, const float* floats) {
      out[rows[k]].assign(floats, floats + copy.dimension());
    });
    if (!whole) return std::nullopt;
    return out;
  };
}

Reading oneRow(std::uint32_t row) {
  return [row](const VectorFile& copy) -> std::optional<std::vector<std::vector<float>>> {
    std::vector<std::vector<float>> out(copy.rows());
    out[row].resize(copy.dimension());
    if (!copy.read(row, out[row].data())) return std::nullopt;
    return out;
  };
}

TEST(VectorFileTest, EveryReadChecksWhatItReadSoAChangedByteInARowItReadsIsCaught) {
  // 48 floats a row: blocks of 682 rows, so 1,500 rows make two whole blocks and a shorter one.
  constexpr std::size_t kDim = 48;
  constexpr std::uint32_t kRows = 1500;
  constexpr std::uint32_t kBlock = 682;
  test::TempDir dir;
  const std::string path = dir.file("graph.sqlite-vectors").string();
  std::vector<std::vector<float>> rows(kRows);
  {
    VectorFile::Builder builder(path);
    for (std::uint32_t r = 0; r < kRows; ++r) {
      rows[r].resize(kDim);
      for (std::size_t j = 0; j < kDim; ++j) rows[r][j] = static_cast<float>(r) + static_cast<float>(j) / 64.0f;
      const std::vector<std::uint8_t> blob = bytesOf(rows[r]);
      builder.offer(10 + 2 * static_cast<std::int64_t>(r), r % 3 ? "event" : "entity", "current",
                    std::span<const std::uint8_t>(blob));
    }
    ASSERT_NE(builder.finish(5), nullptr);
  }
  const std::string pristine = dir.file("pristine").string();
  fs::copy_file(path, pristine);

  const auto range = [](std::uint32_t from, std::uint32_t to, std::uint32_t step) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t r = from; r < to; r += step) list.push_back(r);
    return list;
  };
  struct Case {
    const char* what;
    Reading reading;
    std::uint32_t damaged;  // the row a byte of which is changed
  };
  const Case cases[] = {
      {"every row, each block read whole", listedRows(range(0, kRows, 1)), 700},
      {"every third row, each block read whole", listedRows(range(0, kRows, 3)), 1200},
      {"a few rows of a block, each read by itself", listedRows({3, 40, 41, 300}), 41},
      {"the last rows, of the shorter block", listedRows(range(kRows - 20, kRows, 1)), kRows - 1},
      {"the first row of a block, alone", listedRows({2 * kBlock}), 2 * kBlock},
      {"one row", oneRow(kBlock - 1), kBlock - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(pristine, path, fs::copy_options::overwrite_existing);
    std::shared_ptr<const VectorFile> copy = VectorFile::open(path);
    ASSERT_NE(copy, nullptr);
    const std::optional<std::vector<std::vector<float>>> read = c.reading(*copy);
    ASSERT_TRUE(read.has_value());
    std::size_t handed = 0;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      if ((*read)[r].empty()) continue;
      ++handed;
      ASSERT_EQ((*read)[r], rows[r]) << "row " << r;
    }
    EXPECT_GT(handed, 0u);
    EXPECT_FALSE(copy->torn());

    // A byte of a float in the middle of the damaged row, changed in place.
    flipByte(path, kVectorsOffset + (c.damaged * kDim + kDim / 2) * sizeof(float) + 1);
    EXPECT_FALSE(c.reading(*copy).has_value()) << "the copy already open";
    EXPECT_TRUE(copy->torn());
    copy = VectorFile::open(path);  // the header and the tables are whole: it opens
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(c.reading(*copy).has_value()) << "the copy opened again";
    EXPECT_TRUE(copy->torn());
  }
}

TEST(VectorFileTest, ACopyOfTheFirstFormatIsRefusedAsAForeignFileIs) {
  // Written by the first format's builder (whose rows had digests of their own but whose
  // blocks had none): 40 rows of 8 floats at generation 77. A copy of it is refused, so the
  // index makes a new one in its place, as for any file it cannot take.
  test::TempDir dir;
  const std::string path = dir.file("old.sqlite-vectors").string();
  fs::copy_file(fs::path(DROVI_FIXTURES_DIR) / "vectors" / "format1-vectors", path);
  EXPECT_EQ(VectorFile::open(path), nullptr);
}

}  // namespace
}  // namespace drovi
