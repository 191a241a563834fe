#pragma once
// VectorFile: a copy of the stored node vectors that processes share through the page cache,
// kept beside the database as "<database>-vectors" and read by every process that searches:
// its rows with pread into small buffers of the reading thread (so nothing of them is held
// by a process beyond the rows in hand), its tables mapped. It records the generation of the
// vectors it copies (database/vector_store.h); the vector index (vector_index.h) decides when
// it is current.
//
// Layout (native floats and integers; the header names the byte order and format):
//   a header of 4,096 bytes: format, generation, rows, dimension, the node that fixed the
//   dimension, the offsets of the parts, the file's size, a digest of the tables and one of
//   the header itself;
//   the vectors, one row of `dimension` floats per node, in the order of the nodes' ids;
//   the tables: the groups of rows sharing a kind and subkind (each a list of its rows in
//   order), then per row its id, the digest of its floats, and its group; then per block of
//   rows the digest of its floats; then the kind and subkind texts of the groups.
// A block is a run of consecutive rows, the first at a multiple of the block's row count:
// max(1, floor(131,072 / (4 x dimension))) rows, at most 128 KiB of floats, the last block
// shorter. This is format 2, which added the blocks' digests: a copy of format 1, as any of
// another format, is refused and made anew.
// The rows are those the index would take from the node table, in its order: nodes of one of
// the four kinds with a blob, the first of them fixing the dimension (floor(bytes / 4)), those
// of another length left out.
//
// Checks: a file whose header or tables do not match their digests, whose size differs from
// the header's, or of another format is refused by `open` (a torn or foreign file), and so is
// anything at the path but a regular file: a symbolic link is never followed (nor a file
// elsewhere read through it) and a pipe or device never makes the open wait; the next copy is
// renamed over whatever stood there. Every read checks what it read before handing it on:
// a block read whole against the block's digest (one digest for up to 128 KiB of floats),
// rows of a block read in part against their own digests; a read that does not match (or
// cannot be read whole) marks the copy torn. The digests are for damage (a write cut short,
// a crash before the data reached the disk, a file changed by hand), not for forgery.
//
// Building: a Builder writes into a temporary file beside the final one (or, without a path,
// into memory of this process alone) and renames it over the final one when complete, so
// readers only ever find a whole file; `lock` serialises builders of one file across
// processes, and a builder holding it removes what a builder that crashed left behind.
//
// Thread safety: a VectorFile is immutable but for its torn mark; any thread may read it, and
// several may read at once. A Builder belongs to one thread. Lifetime: the object keeps its
// file open and its tables mapped, so it reads the same file even when the file is replaced
// or removed meanwhile; the tables of a file truncated in place by something outside the
// program end a process reading them with SIGBUS (the program never changes a file in place).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/platform/file_descriptor.h"
#include "drovi/records/node.h"

namespace drovi {

class VectorFile {
 public:
  // The rows of one kind and subkind.
  struct Group {
    NodeKind kind = NodeKind::Entity;
    std::string subkind;
    std::span<const std::uint32_t> rows;  // ascending
  };

  // "<databasePath>-vectors".
  static std::string pathFor(const std::string& databasePath);

  // The file at `path`, opened, its tables mapped and its header and tables checked; null
  // when there is none or it is torn, foreign or unreadable.
  static std::shared_ptr<const VectorFile> open(const std::string& path);

  ~VectorFile();
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;

  std::int64_t generation() const { return generation_; }
  std::size_t rows() const { return rows_; }
  std::size_t dimension() const { return dimension_; }
  // The id of the first node taken (the one that fixed the dimension); absent when no node
  // was taken.
  std::optional<std::int64_t> dimensionNode() const { return dimensionNode_; }
  const std::vector<Group>& groups() const { return groups_; }
  std::int64_t id(std::size_t row) const { return ids_[row]; }
  std::uint32_t groupOf(std::size_t row) const { return groupOf_[row]; }
  // The row of `id`, by binary search over the ids.
  std::optional<std::uint32_t> find(std::int64_t id) const;
  // Copies the floats of `row` into `out` (`dimension` floats) once they match their digest;
  // false otherwise, which marks this copy torn.
  bool read(std::size_t row, float* out) const;
  // Reads the rows listed (ascending) block by block into `buffer` and hands each to
  // `visit(k, floats)` (k its place in the list) once what was read is checked; false at the
  // first block that fails, which marks this copy torn. Each block that holds rows listed is
  // read by one pread: whole when they fill a quarter of it or more (then checked by the
  // block's digest, and the rows not listed are read but not handed on), else from its first
  // row listed to its last (each row listed checked by its own digest).
  template <class Visit>
  bool readRows(std::span<const std::uint32_t> rows, std::vector<float>& buffer, Visit&& visit) const {
    for (std::size_t k = 0; k < rows.size();) {
      const std::size_t end = std::min(rows_, (rows[k] / blockRows_ + 1) * blockRows_);
      std::size_t count = 1;
      while (k + count < rows.size() && rows[k + count] < end) ++count;
      const std::span<const std::uint32_t> listed = rows.subspan(k, count);
      std::size_t first = 0;
      const float* floats = readBlock(listed, buffer, first);
      if (floats == nullptr) return false;
      for (std::size_t i = 0; i < count; ++i) visit(k + i, floats + (listed[i] - first) * dimension_);
      k += count;
    }
    return true;
  }
  bool torn() const { return torn_.load(std::memory_order_relaxed); }
  // Whether this copy is the shared file (false: built in this process's memory).
  bool shared() const { return shared_; }
  // Whether `other` is the same file (device and inode).
  bool sameFile(const VectorFile& other) const { return device_ == other.device_ && inode_ == other.inode_; }

  // Holds the builders' lock of one file (an exclusive flock on "<path>.lock") until destroyed.
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    friend class VectorFile;
    explicit Lock(FileDescriptor file) : file_(std::move(file)) {}
    FileDescriptor file_;  // closing it releases the flock
  };
  // Waits for the builders' lock of `path`; null when the lock file cannot be made. The lock
  // file is opened as openRegularFile does (files.h): a symbolic link in its place is never
  // followed, so nothing is made through it; a link, pipe, socket or device there is removed
  // and a regular file made instead. The file locked is checked to be the one at the path
  // once the lock is held (another process may have replaced a damaged entry meanwhile).
  // Holding it, removes the temporary files earlier builders left.
  static std::unique_ptr<Lock> lock(const std::string& path);

  // Writes a new copy, node by node.
  class Builder {
   public:
    // Into a temporary file beside `path`, or into this process's memory when `path` is empty.
    explicit Builder(const std::string& path);
    ~Builder();  // removes the temporary file unless `finish` renamed it
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Whether the copy can still be written (false: `finish` will give null).
    bool ready() const { return !failed_; }
    // One node with its stored kind and subkind texts and embedding bytes; nodes come in
    // ascending id order. Applies the index's rules (see above).
    void offer(std::int64_t id, std::string_view kind, std::string_view subkind,
               std::optional<std::span<const std::uint8_t>> embedding);
    // Writes the tables and the header for `generation`, renames the file over `path` and
    // maps it. Null when any write failed (nothing is renamed then).
    std::shared_ptr<const VectorFile> finish(std::int64_t generation);

   private:
    void flush();

    std::string path_;
    std::string temporary_;
    FileDescriptor file_;
    bool failed_ = false;
    std::size_t dimension_ = 0;
    std::size_t blockRows_ = 1;
    bool started_ = false;
    std::optional<std::int64_t> dimensionNode_;
    std::vector<std::int64_t> ids_;
    std::vector<std::uint64_t> digests_;
    std::vector<std::uint64_t> blockDigests_;
    std::vector<std::uint32_t> groupOf_;
    std::vector<std::pair<NodeKind, std::string>> groups_;
    std::unordered_map<std::string, std::uint32_t> groupCodes_;
    std::vector<std::uint8_t> pending_;  // vector bytes not yet written, whole blocks but the last
    std::uint64_t written_ = 0;          // vector bytes written
  };

 private:
  VectorFile() = default;
  // Takes over the open file, maps its tables and checks it; null when torn.
  static std::shared_ptr<const VectorFile> take(FileDescriptor file, bool shared);
  // Reads the rows of one block that `listed` names (ascending, non-empty) into `buffer` and
  // checks them as readRows says; the floats of row `first` (set here) and those after it,
  // or null (the copy marked torn).
  const float* readBlock(std::span<const std::uint32_t> listed, std::vector<float>& buffer, std::size_t& first) const;
  // Marks the copy torn; gives null, for the reads that fail.
  const float* tear() const;

  FileDescriptor file_;
  const std::uint8_t* tables_ = nullptr;  // the mapping, from the page that holds the tables
  std::size_t mapped_ = 0;
  bool shared_ = false;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::int64_t generation_ = 0;
  std::size_t rows_ = 0;
  std::size_t dimension_ = 0;
  std::optional<std::int64_t> dimensionNode_;
  const std::int64_t* ids_ = nullptr;
  const std::uint64_t* digests_ = nullptr;
  const std::uint64_t* blockDigests_ = nullptr;
  std::size_t blockRows_ = 1;
  const std::uint32_t* groupOf_ = nullptr;
  std::vector<Group> groups_;
  mutable std::atomic<bool> torn_{false};
};

}  // namespace drovi
