#pragma once
// The bytes of the file a workbook was read from, kept while the workbook
// lives: the unchanged save gives them back, the workbook cache compares a
// file opened later with them as it reads it, and the workbook stream is
// read inside them.
// A stream whose sectors are scattered over the file (LibreOffice puts FAT
// sectors among them) is not copied out, which would hold it twice: the
// file's sectors are kept in another order, the stream's first and in its
// order, so that the stream is one run of bytes, and the file is put
// together again only when it is asked for.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vexa::biff {

class KeptFile {
 public:
  KeptFile() = default;
  // The file as it is.
  static KeptFile whole(std::vector<std::uint8_t> file);
  // The file with the sectors of one stream first, in the stream's order
  // (sector s lies at (s + 1) * sectorSize; each is in the file, as the
  // container's parse checked).
  static KeptFile streamFirst(std::vector<std::uint8_t> file, const std::vector<std::uint32_t>& sectors,
                              std::uint32_t sectorSize);

  std::size_t size() const { return storage_.size(); }
  bool equals(std::span<const std::uint8_t> bytes) const {
    return bytes.size() == size() && matchesAt(0, bytes.data(), bytes.size());
  }
  // A file being read compared with this one a piece at a time, so that it
  // need not be held to be found equal: whether `size` bytes at `offset`
  // of the file are `data` (false where they run past its end).
  bool matchesAt(std::size_t offset, const std::uint8_t* data, std::size_t size) const;
  // The file, piece by piece in order.
  void writeTo(const std::function<void(const std::uint8_t* data, std::size_t size)>& write) const;
  // The bytes as kept: the file itself when whole; with streamFirst, the
  // stream from offset 0.
  std::span<const std::uint8_t> kept() const { return storage_; }

 private:
  struct Piece {
    std::size_t at, size;  // a run of the file, in file order: where it is kept
    std::size_t from;      // where it begins in the file
  };
  std::vector<std::uint8_t> storage_;
  std::vector<Piece> pieces_;  // empty when storage_ is the file
};

}  // namespace vexa::biff
