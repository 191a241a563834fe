// VectorFile: the shared copy of the node vectors, its checks and its builder.
#include "drovi/graph/vector_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "drovi/platform/files.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

constexpr char kMagic[8] = {'D', 'R', 'O', 'V', 'I', 'V', 'E', 'C'};
// 2 added the blocks' digests to the tables of 1; a copy of another format is refused, as a
// foreign file is, and made anew.
constexpr std::uint32_t kFormat = 2;
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::uint64_t kVectorsOffset = 4096;
// Far beyond any embedding, so that a damaged header cannot ask for absurd sizes.
constexpr std::uint64_t kMostDimensions = 1u << 20;
constexpr std::uint64_t kMostRows = 0xFFFFFFFFu;
// Vector bytes gathered before one write.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
// Vector bytes of one block, the most one read brings in: a buffer that stays in a core's
// own cache.
constexpr std::size_t kBlockBytes = std::size_t{1} << 17;
// How often the builders' lock is opened again after finding its path taken by something
// that is not its file, or its file replaced while waiting for it.
constexpr int kLockAttempts = 8;

struct Header {
  char magic[8];
  std::uint32_t format;
  std::uint32_t byteOrder;
  std::int64_t generation;
  std::uint64_t rows;
  std::uint64_t dimension;
  std::uint64_t groups;
  std::int64_t dimensionNode;
  std::uint64_t hasDimensionNode;
  std::uint64_t vectorsOffset;
  std::uint64_t tablesOffset;
  std::uint64_t namesSize;
  std::uint64_t fileSize;
  std::uint64_t tablesDigest;
  std::uint64_t headerDigest;  // of the bytes before it
};
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) % 8 == 0);

struct GroupRecord {
  std::uint64_t listBegin;
  std::uint64_t listEnd;
  std::uint32_t kindSize;
  std::uint32_t subkindSize;
  std::uint64_t nameOffset;
};
static_assert(std::is_trivially_copyable_v<GroupRecord> && sizeof(GroupRecord) == 32);

std::uint64_t mixBits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A 64-bit digest of `size` bytes: sixteen lanes of 32-bit running sums and sums of sums (a
// widened Fletcher checksum, on vector registers), mixed at the end with the size and `seed`.
// Any changed, zeroed or moved word changes it.
std::uint64_t digestOf(const std::uint8_t* bytes, std::size_t size, std::uint64_t seed) {
  using Lanes = std::uint32_t __attribute__((vector_size(64)));
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::uint32_t);
  Lanes a;
  Lanes b;
  for (std::size_t l = 0; l < kLanes; ++l) {
    a[l] = static_cast<std::uint32_t>(seed) + static_cast<std::uint32_t>(l) * 0x9E3779B9u;
    b[l] = static_cast<std::uint32_t>(seed >> 32) ^ (static_cast<std::uint32_t>(l) * 0x85EBCA6Bu);
  }
  const std::size_t blocks = size / sizeof(Lanes);
  for (std::size_t i = 0; i < blocks; ++i) {
    Lanes w;
    std::memcpy(&w, bytes + i * sizeof(Lanes), sizeof w);
    a += w;
    b += a;
  }
  std::uint64_t h = mixBits(seed ^ static_cast<std::uint64_t>(size));
  for (std::size_t at = blocks * sizeof(Lanes); at < size; ++at) h = mixBits(h ^ bytes[at]);
  for (std::size_t l = 0; l < kLanes; ++l) h = mixBits(h ^ a[l] ^ (static_cast<std::uint64_t>(b[l]) << 32));
  return h;
}

// A row's digest is seeded with its node's id, so a row read for another node does not match.
std::uint64_t rowDigest(const float* row, std::size_t dimension, std::int64_t id) {
  return digestOf(reinterpret_cast<const std::uint8_t*>(row), dimension * sizeof(float),
                  static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL);
}

// A block's digest is seeded with the id of its first row, so a block read for another does
// not match, and apart from the rows' own seeds.
std::uint64_t blockDigest(const float* rows, std::size_t floats, std::int64_t firstID) {
  return digestOf(reinterpret_cast<const std::uint8_t*>(rows), floats * sizeof(float),
                  (static_cast<std::uint64_t>(firstID) * 0x9E3779B97F4A7C15ULL) ^ 0xB10C0000B10C0000ULL);
}

std::uint64_t headerDigest(const Header& header) {
  return digestOf(reinterpret_cast<const std::uint8_t*>(&header), offsetof(Header, headerDigest), kFormat);
}

std::uint64_t roundUp8(std::uint64_t n) { return (n + 7) / 8 * 8; }

// The rows of one block of rows of `dimension` floats.
std::size_t rowsPerBlock(std::size_t dimension) {
  return std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(1, dimension * sizeof(float)));
}

std::uint64_t blockCount(std::uint64_t rows, std::size_t blockRows) { return (rows + blockRows - 1) / blockRows; }

// Sizes of the tables for `rows` rows, `groups` groups and `blocks` blocks with digests,
// before the names.
std::uint64_t fixedTablesSize(std::uint64_t rows, std::uint64_t groups, std::uint64_t blocks) {
  return groups * sizeof(GroupRecord) + rows * (sizeof(std::int64_t) + sizeof(std::uint64_t)) +
         rows * (2 * sizeof(std::uint32_t)) + blocks * sizeof(std::uint64_t);
}

}  // namespace

std::string VectorFile::pathFor(const std::string& databasePath) { return databasePath + "-vectors"; }

VectorFile::~VectorFile() {
  if (tables_ != nullptr) ::munmap(const_cast<std::uint8_t*>(tables_), mapped_);
}

std::shared_ptr<const VectorFile> VectorFile::open(const std::string& path) {
  files::RegularFile opened = files::openRegularFile(path, files::OpenFor::reading);
  if (opened.outcome != files::RegularFile::Outcome::opened) return nullptr;
  return take(std::move(opened.file), true);
}

std::shared_ptr<const VectorFile> VectorFile::take(FileDescriptor descriptor, bool shared) {
  std::shared_ptr<VectorFile> file(new VectorFile());
  file->file_ = std::move(descriptor);  // closed with the object
  file->shared_ = shared;
  const FileDescriptor& fd = file->file_;
  struct stat info {};
  Header header{};
  if (::fstat(fd.get(), &info) != 0 || info.st_size < static_cast<off_t>(kVectorsOffset) ||
      files::readAt(fd, &header, sizeof header, 0)) {
    return nullptr;
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  bool good = std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 && header.format == kFormat &&
              header.byteOrder == kByteOrder && header.headerDigest == headerDigest(header) &&
              header.fileSize == fileSize && header.vectorsOffset == kVectorsOffset &&
              header.dimension <= kMostDimensions && header.rows <= kMostRows && header.groups <= header.rows &&
              (header.rows == 0 || header.dimension > 0) && (header.rows == 0) == (header.groups == 0);
  if (!good) return nullptr;
  const std::size_t blockRows = rowsPerBlock(header.dimension);
  const std::uint64_t blocks = blockCount(header.rows, blockRows);
  const std::uint64_t tablesOffset = roundUp8(kVectorsOffset + header.rows * header.dimension * sizeof(float));
  const std::uint64_t tablesSize = fixedTablesSize(header.rows, header.groups, blocks) + header.namesSize;
  good = header.tablesOffset == tablesOffset && header.namesSize <= fileSize && tablesOffset + tablesSize == fileSize;
  if (!good) return nullptr;

  // The tables, mapped from the page that holds their start and read in at once (a page
  // faulted in one at a time costs more than the read).
  static const auto kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t mapFrom = tablesOffset / kPage * kPage;
  const std::uint8_t* tables = nullptr;
  if (tablesSize > 0) {
    void* mapped = ::mmap(nullptr, fileSize - mapFrom, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(),
                          static_cast<off_t>(mapFrom));
    if (mapped == MAP_FAILED) return nullptr;
    file->tables_ = static_cast<const std::uint8_t*>(mapped);
    file->mapped_ = fileSize - mapFrom;
    tables = file->tables_ + (tablesOffset - mapFrom);
  }
  if (digestOf(tables, tablesSize, kFormat) != header.tablesDigest) return nullptr;

  file->device_ = static_cast<std::uint64_t>(info.st_dev);
  file->inode_ = static_cast<std::uint64_t>(info.st_ino);
  const std::size_t rows = header.rows;
  file->generation_ = header.generation;
  file->rows_ = rows;
  file->dimension_ = header.dimension;
  file->blockRows_ = blockRows;
  if (header.hasDimensionNode != 0) file->dimensionNode_ = header.dimensionNode;
  if (rows == 0) return file;
  const auto* records = reinterpret_cast<const GroupRecord*>(tables);
  file->ids_ = reinterpret_cast<const std::int64_t*>(tables + header.groups * sizeof(GroupRecord));
  file->digests_ = reinterpret_cast<const std::uint64_t*>(file->ids_ + rows);
  const auto* lists = reinterpret_cast<const std::uint32_t*>(file->digests_ + rows);
  file->groupOf_ = lists + rows;
  file->blockDigests_ = reinterpret_cast<const std::uint64_t*>(file->groupOf_ + rows);
  const auto* names = reinterpret_cast<const char*>(file->blockDigests_ + blocks);
  std::uint64_t listed = 0;
  for (std::uint64_t g = 0; g < header.groups; ++g) {
    GroupRecord record{};
    std::memcpy(&record, records + g, sizeof record);
    if (record.listBegin != listed || record.listEnd < record.listBegin || record.listEnd > rows ||
        record.nameOffset > header.namesSize ||
        header.namesSize - record.nameOffset < std::uint64_t{record.kindSize} + record.subkindSize) {
      return nullptr;
    }
    listed = record.listEnd;
    const std::optional<NodeKind> kind = nodeKindFromText(std::string_view(names + record.nameOffset, record.kindSize));
    if (!kind) return nullptr;
    file->groups_.push_back(Group{*kind, std::string(names + record.nameOffset + record.kindSize, record.subkindSize),
                                  std::span<const std::uint32_t>(lists + record.listBegin, lists + record.listEnd)});
  }
  if (listed != rows) return nullptr;
  return file;
}

std::optional<std::uint32_t> VectorFile::find(std::int64_t id) const {
  if (rows_ == 0) return std::nullopt;
  const std::int64_t* end = ids_ + rows_;
  const std::int64_t* found = std::lower_bound(ids_, end, id);
  if (found == end || *found != id) return std::nullopt;
  return static_cast<std::uint32_t>(found - ids_);
}

const float* VectorFile::tear() const {
  torn_.store(true, std::memory_order_relaxed);
  return nullptr;
}

const float* VectorFile::readBlock(std::span<const std::uint32_t> listed, std::vector<float>& buffer,
                                   std::size_t& first) const {
  const std::size_t block = listed.front() / blockRows_;
  const std::size_t blockFirst = block * blockRows_;
  const std::size_t blockSize = std::min(rows_, blockFirst + blockRows_) - blockFirst;
  // Whole, checked by one digest, when the rows listed fill a quarter of the block: reading
  // the others costs less than a digest per row listed.
  const bool whole = listed.size() * 4 >= blockSize;
  first = whole ? blockFirst : listed.front();
  const std::size_t count = whole ? blockSize : listed.back() + 1 - first;
  const std::size_t floats = count * dimension_;
  if (buffer.size() < floats) buffer.resize(floats);
  if (files::readAt(file_, buffer.data(), floats * sizeof(float),
                    kVectorsOffset + first * dimension_ * sizeof(float))) {
    return tear();
  }
  if (whole) {
    if (blockDigest(buffer.data(), floats, ids_[first]) != blockDigests_[block]) return tear();
  } else {
    for (const std::uint32_t row : listed) {
      if (rowDigest(buffer.data() + (row - first) * dimension_, dimension_, ids_[row]) != digests_[row]) return tear();
    }
  }
  return buffer.data();
}

bool VectorFile::read(std::size_t row, float* out) const {
  const std::size_t bytes = dimension_ * sizeof(float);
  if (files::readAt(file_, out, bytes, kVectorsOffset + row * bytes) ||
      rowDigest(out, dimension_, ids_[row]) != digests_[row]) {
    tear();
    return false;
  }
  return true;
}

// ---- The builders' lock ------------------------------------------------------------------------

std::unique_ptr<VectorFile::Lock> VectorFile::lock(const std::string& path) {
  const std::string lockPath = path + ".lock";
  std::unique_ptr<Lock> held;
  for (int attempt = 0; attempt < kLockAttempts && !held; ++attempt) {
    files::RegularFile opened = files::openRegularFile(lockPath, files::OpenFor::creating, 0600);
    if (opened.outcome == files::RegularFile::Outcome::link ||
        opened.outcome == files::RegularFile::Outcome::notRegular) {
      // Not the lock file: removed (a link itself, never what it leads to), unless it is a
      // folder, and made again at the next attempt.
      struct stat entry {};
      if (::lstat(lockPath.c_str(), &entry) == 0 && !S_ISREG(entry.st_mode) &&
          (S_ISDIR(entry.st_mode) || ::unlink(lockPath.c_str()) != 0)) {
        return nullptr;
      }
      continue;
    }
    if (opened.outcome != files::RegularFile::Outcome::opened) return nullptr;
    int locked = -1;
    do {
      locked = ::flock(opened.file.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return nullptr;
    // The file locked must still be the one at the path: a process that found a damaged
    // entry there may have put a new file in its place while this one waited.
    struct stat mine {};
    struct stat named {};
    if (::fstat(opened.file.get(), &mine) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      held.reset(new Lock(std::move(opened.file)));
    }
  }
  if (!held) return nullptr;
  // No builder runs now: a temporary file ("<name>.XXXXXX") is one a builder that ended
  // without finishing left behind.
  namespace fs = std::filesystem;
  const fs::path target(path);
  const std::string prefix = target.filename().string() + ".";
  std::error_code error;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  return held;
}

// ---- Building ----------------------------------------------------------------------------------

VectorFile::Builder::Builder(const std::string& path) : path_(path) {
  if (path_.empty()) {
    file_ = FileDescriptor(::memfd_create("drovi-vectors", MFD_CLOEXEC));
  } else {
    // Made new under a name of its own (O_EXCL): never over or through anything there.
    std::string pattern = path_ + ".XXXXXX";
    file_ = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file_.isOpen()) temporary_ = pattern;
  }
  failed_ = !file_.isOpen();
  pending_.reserve(kWriteChunk + kBlockBytes);
}

VectorFile::Builder::~Builder() {
  file_.close();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void VectorFile::Builder::offer(std::int64_t id, std::string_view kindText, std::string_view subkind,
                                std::optional<std::span<const std::uint8_t>> embedding) {
  if (failed_) return;
  const std::optional<NodeKind> kind = nodeKindFromText(kindText);
  if (!kind || !embedding) return;
  const std::size_t length = embedding->size() / sizeof(float);  // trailing bytes are ignored
  if (!started_) {
    started_ = true;
    dimension_ = length;
    dimensionNode_ = id;
    blockRows_ = rowsPerBlock(length);
  }
  if (dimension_ == 0 || length != dimension_) return;
  if ((!ids_.empty() && id <= ids_.back()) || ids_.size() >= kMostRows) {
    failed_ = true;  // out of order, or too many: a copy could not be searched as the index must
    return;
  }
  std::string key(toText(*kind));
  key += '\0';
  key += subkind;
  auto [code, added] = groupCodes_.try_emplace(std::move(key), static_cast<std::uint32_t>(groups_.size()));
  if (added) groups_.emplace_back(*kind, std::string(subkind));

  const std::size_t bytes = dimension_ * sizeof(float);
  const std::size_t at = pending_.size();
  pending_.resize(at + bytes);
  float* row = reinterpret_cast<float*>(pending_.data() + at);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row, embedding->data(), bytes);  // the stored form is little-endian floats
  } else {
    const std::vector<float> floats = Vector::floats(embedding->subspan(0, bytes));
    std::memcpy(row, floats.data(), bytes);
  }
  ids_.push_back(id);
  digests_.push_back(rowDigest(row, dimension_, id));
  groupOf_.push_back(code->second);
  // Written a whole number of blocks at a time, so that each block's digest is taken here.
  if (ids_.size() % blockRows_ == 0) {
    const std::size_t blockBytes = blockRows_ * bytes;
    blockDigests_.push_back(blockDigest(reinterpret_cast<const float*>(pending_.data() + pending_.size() - blockBytes),
                                        blockRows_ * dimension_, ids_[ids_.size() - blockRows_]));
    if (pending_.size() >= kWriteChunk) flush();
  }
}

void VectorFile::Builder::flush() {
  if (!failed_ && !pending_.empty())
    failed_ = static_cast<bool>(files::writeAt(file_, pending_.data(), pending_.size(), kVectorsOffset + written_));
  written_ += pending_.size();
  pending_.clear();
}

std::shared_ptr<const VectorFile> VectorFile::Builder::finish(std::int64_t generation) {
  if (const std::size_t tail = ids_.size() % blockRows_; tail > 0) {  // the last block, shorter
    blockDigests_.push_back(blockDigest(
        reinterpret_cast<const float*>(pending_.data() + pending_.size() - tail * dimension_ * sizeof(float)),
        tail * dimension_, ids_[ids_.size() - tail]));
  }
  flush();
  if (failed_) return nullptr;
  const std::uint64_t rows = ids_.size();
  const std::uint64_t groupCount = groups_.size();

  // The groups' row lists, each in row order.
  std::vector<std::uint64_t> begins(groupCount + 1, 0);
  for (std::uint32_t g : groupOf_) ++begins[g + 1];
  for (std::size_t g = 0; g < groupCount; ++g) begins[g + 1] += begins[g];
  std::vector<std::uint32_t> lists(rows);
  {
    std::vector<std::uint64_t> next(begins.begin(), begins.end() - 1);
    for (std::uint64_t r = 0; r < rows; ++r) lists[next[groupOf_[r]]++] = static_cast<std::uint32_t>(r);
  }
  std::string names;
  std::vector<GroupRecord> records(groupCount);
  for (std::size_t g = 0; g < groupCount; ++g) {
    const std::string_view kind = toText(groups_[g].first);
    records[g] = GroupRecord{begins[g], begins[g + 1], static_cast<std::uint32_t>(kind.size()),
                             static_cast<std::uint32_t>(groups_[g].second.size()), names.size()};
    names += kind;
    names += groups_[g].second;
  }

  std::vector<std::uint8_t> tables(fixedTablesSize(rows, groupCount, blockDigests_.size()) + names.size());
  std::uint8_t* out = tables.data();
  const auto put = [&out](const void* data, std::size_t size) {
    if (size > 0) std::memcpy(out, data, size);
    out += size;
  };
  put(records.data(), records.size() * sizeof(GroupRecord));
  put(ids_.data(), ids_.size() * sizeof(std::int64_t));
  put(digests_.data(), digests_.size() * sizeof(std::uint64_t));
  put(lists.data(), lists.size() * sizeof(std::uint32_t));
  put(groupOf_.data(), groupOf_.size() * sizeof(std::uint32_t));
  put(blockDigests_.data(), blockDigests_.size() * sizeof(std::uint64_t));
  put(names.data(), names.size());

  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.format = kFormat;
  header.byteOrder = kByteOrder;
  header.generation = generation;
  header.rows = rows;
  header.dimension = rows > 0 ? dimension_ : 0;
  header.groups = groupCount;
  header.dimensionNode = dimensionNode_.value_or(0);
  header.hasDimensionNode = dimensionNode_ ? 1 : 0;
  header.vectorsOffset = kVectorsOffset;
  header.tablesOffset = roundUp8(kVectorsOffset + written_);
  header.namesSize = names.size();
  header.fileSize = header.tablesOffset + tables.size();
  header.tablesDigest = digestOf(tables.data(), tables.size(), kFormat);
  header.headerDigest = headerDigest(header);
  std::vector<std::uint8_t> head(kVectorsOffset, 0);
  std::memcpy(head.data(), &header, sizeof header);
  if (files::writeAt(file_, tables.data(), tables.size(), header.tablesOffset) ||
      files::writeAt(file_, head.data(), head.size(), 0) ||
      ::ftruncate(file_.get(), static_cast<off_t>(header.fileSize)) != 0) {
    return nullptr;
  }
  // No fsync: a copy that a crash leaves incomplete fails its digests and is built again.
  // The rename replaces whatever entry had the name (a link itself, never what it leads to).
  if (!temporary_.empty()) {
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) return nullptr;
    temporary_.clear();
  }
  return take(std::move(file_), !path_.empty());
}

}  // namespace drovi
