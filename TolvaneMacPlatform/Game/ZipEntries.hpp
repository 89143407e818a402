#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// One checked entry of the central directory. The stored name is `path`
// with a directory's "/" after it, and the segments are it split at each "/".
struct ZipEntry {
    std::string path;          // the checked segments joined with "/", no trailing slash
    bool isDirectory = false;  // the stored name ended with "/"
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint16_t flags = 0;
    bool executable = false;       // owner-execute bit of a Unix mode
    std::uint64_t dataOffset = 0;  // 0 until readLocalHeaders fills it

    // The checked segments of the name.
    std::vector<std::string> segments() const;
    // The name exactly as stored.
    std::vector<std::uint8_t> nameBytes() const;

    friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

// The entries of a plan, in central-directory order, held compactly: a
// 40-byte record an entry and every path in one block. A package of 10,000
// files holds about 80 bytes an entry this way instead of about 140 as one
// ZipEntry (88 bytes) and a string allocation of its own for each path;
// that is the plan's whole share of an extraction's memory. Reading an
// entry gives a ZipEntry by value.
class ZipEntries {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ZipEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = ZipEntry;

        Iterator() = default;
        Iterator(const ZipEntries* owner, std::size_t index) : owner_(owner), index_(index) {}
        ZipEntry operator*() const { return (*owner_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator&, const Iterator&) = default;

    private:
        const ZipEntries* owner_ = nullptr;
        std::size_t index_ = 0;
    };

    ZipEntries() = default;
    // For tests and small callers; the reader fills a plan with push_back.
    explicit ZipEntries(const std::vector<ZipEntry>& entries);

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    ZipEntry operator[](std::size_t index) const;
    ZipEntry front() const { return (*this)[0]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, records_.size()}; }

    // Field access without building a ZipEntry.
    std::string_view path(std::size_t index) const;
    bool isDirectory(std::size_t index) const;

    // Room for `count` entries whose paths take at most `pathBytes` in all
    // (memory that is reserved and never written is not resident).
    void reserve(std::size_t count, std::size_t pathBytes);
    void push_back(const ZipEntry& entry);
    void setDataOffset(std::size_t index, std::uint64_t offset);

    friend bool operator==(const ZipEntries&, const ZipEntries&) = default;

private:
    // The data starts a local header (at least 30 bytes, at most 30 plus
    // two 16-bit lengths) after the header, so its distance fits 32 bits;
    // 0 stands for a data offset not yet known. Names of checked entries are
    // at most 240 bytes and their method is stored or deflated.
    struct Record {
        std::uint64_t compressedSize = 0;
        std::uint64_t uncompressedSize = 0;
        std::uint64_t localHeaderOffset = 0;
        std::uint32_t crc32 = 0;
        std::uint32_t pathStart = 0;  // in paths_
        std::uint32_t dataDistance = 0;
        std::uint16_t flags = 0;
        std::uint8_t pathLength = 0;
        std::uint8_t bits = 0;  // directoryBit, executableBit, deflatedBit

        friend bool operator==(const Record&, const Record&) = default;
    };
    static constexpr std::uint8_t directoryBit = 1;
    static constexpr std::uint8_t executableBit = 2;
    static constexpr std::uint8_t deflatedBit = 4;
    static_assert(sizeof(Record) == 40);

    static std::uint32_t distanceOf(std::uint64_t localHeaderOffset, std::uint64_t dataOffset);

    std::vector<Record> records_;
    std::string paths_;
};

}  // namespace tolvane
