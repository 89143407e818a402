#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

// The central directory read from the file in pieces of 64 KiB and handed
// out one header at a time, so neither reading it for the plan nor reading
// it again before unpacking holds the whole directory (about 100 bytes an
// entry: 1 MiB for 10,000 files) beside the plan.
class ZipDirectoryPieces final {
public:
    ZipDirectoryPieces(int fd, std::uint64_t offset, std::uint64_t size);

    // The bytes of the next central header: its 46 fixed bytes and the name,
    // extra field and comment that they announce, or fewer when the directory
    // ends first (the header's parser then refuses it as truncated, exactly
    // where a reader over the whole directory would).
    std::vector<std::uint8_t> nextHeader();

    // Bytes of the directory not yet handed out.
    std::uint64_t left() const { return left_; }

private:
    void take(std::vector<std::uint8_t>& into, std::size_t count);
    void fill();

    int fd_;
    std::uint64_t filePosition_;
    std::uint64_t left_;    // not yet handed out
    std::uint64_t unread_;  // not yet read from the file
    std::vector<std::uint8_t> piece_;
    std::size_t position_ = 0;
};

}  // namespace tolvane
