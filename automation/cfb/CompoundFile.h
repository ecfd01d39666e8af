#pragma once
// The OLE2 compound file (structured storage) that carries an .xls workbook:
// a small file system of named streams and storages inside one file.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa::cfb {

// A broken or hostile container; the text is Russian (the caller adds the file name).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One directory entry with its content, in the tree as stored.
struct Entry {
  enum class Type : std::uint8_t { Storage = 1, Stream = 2, Root = 5 };
  Type type = Type::Stream;
  std::u16string name;          // as stored (UTF-16)
  std::vector<std::uint8_t> data;  // streams only
  std::uint8_t clsid[16] = {};
  std::uint32_t stateBits = 0;
  std::uint64_t created = 0, modified = 0;
  std::vector<Entry> children;  // storages and the root
  // Set by parsing when the stream's sectors follow each other in the file:
  // where `data` begins in the parsed bytes. A reader that keeps those bytes
  // may drop `data` and read it there.
  static constexpr std::size_t kScattered = static_cast<std::size_t>(-1);
  std::size_t fileOffset = kScattered;
  // Set instead of `data` by parseLeavingLargeStreams for a stream outside
  // the mini stream: its size and its sectors in order, sector s lying at
  // (s + 1) * sectorSize in the file.
  std::uint64_t size = 0;
  std::vector<std::uint32_t> sectors;
  std::uint32_t sectorSize = 0;
};

// Where a container is read from: its bytes in memory, or a file read a
// part at a time, of which only the parts a reader asks for are ever held.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t size() const = 0;
  // `size` bytes from `offset` on, all inside size(); may throw what the
  // file below throws.
  virtual void read(std::size_t offset, std::uint8_t* into, std::size_t size) const = 0;
};

class SpanSource : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : b_(bytes) {}
  std::size_t size() const override { return b_.size(); }
  void read(std::size_t offset, std::uint8_t* into, std::size_t size) const override;

 private:
  std::span<const std::uint8_t> b_;
};

// Where a file being written goes, piece by piece.
using Sink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// A parsed compound file. Reading never trusts sizes, offsets or chains:
// every violation raises FormatError, and loops in a chain are detected.
class CompoundFile {
 public:
  static CompoundFile parse(std::span<const std::uint8_t> bytes);
  // The same, checked as strictly, but a stream outside the mini stream is
  // left where it lies (see Entry::sectors): a reader that keeps the file
  // need not hold a large stream twice. readFrom() reads one such stream of
  // `bytes`, the file so parsed.
  static CompoundFile parseLeavingLargeStreams(std::span<const std::uint8_t> bytes);
  static std::vector<std::uint8_t> readFrom(const Entry& e, std::span<const std::uint8_t> bytes);
  // The same, reading only the parts of the file the container's tables and
  // its small streams take.
  static CompoundFile parseLeavingLargeStreams(const ByteSource& source);
  static std::vector<std::uint8_t> readFrom(const Entry& e, const ByteSource& source);
  // Bytes [offset, offset + size) of such a stream, read from its sectors.
  static void readPart(const Entry& e, const ByteSource& source, std::size_t offset, std::uint8_t* into,
                       std::size_t size);

  Entry& root() { return root_; }
  const Entry& root() const { return root_; }
  // Top-level stream by name, compared without regard to ASCII case; nullptr when absent.
  const Entry* findStream(std::u16string_view name) const;
  Entry* findStream(std::u16string_view name);

  // A complete compound file (version 3, 512-byte sectors; 4096-byte sectors
  // when the content needs it) holding the same tree: every stream's content
  // and every entry's name, class id and state bits are kept.
  std::vector<std::uint8_t> serialize() const;
  // The same file handed to `sink` piece by piece, in order.
  void serialize(const Sink& sink) const;
  // The same, but the content of `pending` (a stream of this tree, whose own
  // data is not read) is `size` bytes that `fill` hands to the sink it is
  // given: a large stream built for a save need not exist as a whole, nor
  // the file either.
  void serialize(const Sink& sink, const Entry& pending, std::size_t size,
                 const std::function<void(const Sink&)>& fill) const;

 private:
  Entry root_{Entry::Type::Root, u"Root Entry", {}, {}, 0, 0, 0, {}, Entry::kScattered, 0, {}, 0};
};

}  // namespace vexa::cfb
