/*
 * Cuts a range of the file into central directory headers: nextHeader() asks take() for the fixed
 * part and then for the lengths found in it, and take() copies across piece boundaries, calling
 * fill() when the current piece is used up.
 */
#include "TolvaneMacPlatform/Game/ZipDirectoryPieces.hpp"

#include <algorithm>

#include "TolvaneMacPlatform/Game/GameFiles.hpp"

namespace tolvane {

namespace {

constexpr std::size_t pieceBytes = 65'536;
// A central header's fixed part; the name, extra field and comment lengths
// are its 16-bit fields at 28, 30 and 32.
constexpr std::size_t fixedBytes = 46;

}  // namespace

ZipDirectoryPieces::ZipDirectoryPieces(int fd, std::uint64_t offset, std::uint64_t size)
    : fd_(fd), filePosition_(offset), left_(size), unread_(size) {}

std::vector<std::uint8_t> ZipDirectoryPieces::nextHeader() {
    std::vector<std::uint8_t> header;
    take(header, fixedBytes);
    // Reading the length fields of a shorter header would run past its end.
    if (header.size() < fixedBytes) return header;
    const auto u16 = [&header](std::size_t at) {
        return static_cast<std::size_t>(header[at] | (header[at + 1] << 8));
    };
    take(header, u16(28) + u16(30) + u16(32));
    return header;
}

void ZipDirectoryPieces::take(std::vector<std::uint8_t>& into, std::size_t count) {
    // Between calls, left_ equals unread_ plus the unused rest of piece_. Clamping to left_
    // therefore ensures that fill() still has bytes to read whenever the loop calls it.
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, left_));
    into.reserve(into.size() + count);
    std::size_t done = 0;
    while (done < count) {
        if (position_ == piece_.size()) fill();
        const std::size_t n = std::min(count - done, piece_.size() - position_);
        into.insert(into.end(), piece_.begin() + static_cast<std::ptrdiff_t>(position_),
                    piece_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
        position_ += n;
        done += n;
    }
    left_ -= count;
}

void ZipDirectoryPieces::fill() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, unread_));
    piece_ = GameFiles::readExactly(fd_, filePosition_, n);
    filePosition_ += n;
    unread_ -= n;
    position_ = 0;
}

}  // namespace tolvane
