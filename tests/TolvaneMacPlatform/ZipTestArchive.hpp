/*
 * Builds ZIP archives in memory, with chosen fields set to values that disagree with the data.
 * buildZip takes a list of ZipTestEntry plus archive-wide ZipTestOptions, writes the local
 * records, then the central directory, then the end records, and returns the bytes with the
 * offsets of those parts. An unset optional means the value is worked out from the entry or the
 * archive. Tests can then alter single fields through patchLE at the returned offsets.
 */
#pragma once

// A small ZIP writer for tests: enough of the format to build well-formed
// archives and, by overriding single fields or patching bytes afterwards,
// every broken one the reader must refuse.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::test {

struct ZipTestEntry {
    std::string name = {};
    std::string data = {};
    bool deflate = false;
    // Any value other than 3 also drops the Unix mode from the external attributes, even when mode
    // is set.
    std::uint8_t host = 3;                   // 3 = Unix, 0 = MS-DOS
    std::optional<std::uint32_t> mode = {};  // Unix mode; default 040755 for "x/", 0100644 else
    // Combined by OR with the mode shifted up 16 bits, so a larger value would run into the mode.
    std::uint32_t extraAttributes = 0;       // low 16 bits of the external attributes
    std::uint16_t flags = 0;
    bool dataDescriptor = false;  // bit 3, zero local sizes, signed 16-byte descriptor
    // Central overrides.
    std::optional<std::uint32_t> crc = {};
    // The crc, size and method values here also feed the local header, and crc and sizes the data
    // descriptor, so the records agree with each other while disagreeing with the data. Only
    // localMethod, localCrc and descriptorCrc make them differ.
    std::optional<std::uint32_t> compressedSize = {};
    std::optional<std::uint32_t> uncompressedSize = {};
    std::optional<std::uint16_t> method = {};
    std::string centralExtra = {};
    // Local overrides.
    std::optional<std::string> localName = {};
    std::optional<std::uint16_t> localMethod = {};
    // Has no effect with dataDescriptor, where the local CRC is written as zero.
    std::optional<std::uint32_t> localCrc = {};
    std::string localExtra = {};
    // Replaces the payload after any compression. The compressed size follows these bytes, but the
    // CRC and uncompressed size still come from data.
    std::optional<std::string> rawData = {};  // bytes stored as the entry's data, as given
    std::optional<std::uint32_t> descriptorCrc = {};
};

struct ZipTestOptions {
    std::string comment = {};
    std::optional<std::uint16_t> commentLengthField = {};
    // The ordinary end record keeps its own values; it is not filled with the 0xFFFF markers that
    // send a reader to the 64-bit one.
    bool zip64 = false;  // write a 64-bit end record and its locator
    std::optional<std::uint16_t> entriesOnDisk = {};
    std::optional<std::uint16_t> totalEntries = {};
    std::optional<std::uint16_t> thisDisk = {};
    std::optional<std::uint16_t> centralDisk = {};
    // Changes the ordinary end record only; the 64-bit record and centralDirectoryOffset keep the
    // real offset.
    std::optional<std::uint32_t> centralOffsetField = {};
    std::string trailing = {};  // bytes after the comment
};

// Both offset lists run parallel to the entries passed in and point at each header's signature.
// endOffset is the ordinary end record, after the 64-bit records if there are any.
struct ZipTestArchive {
    std::string bytes;
    std::vector<std::uint64_t> localOffsets;
    std::vector<std::uint64_t> centralOffsets;
    std::uint64_t centralDirectoryOffset = 0;
    std::uint64_t endOffset = 0;
};

// Lowest byte first, so 0x04034B50 comes out as 50 4B 03 04. Bits beyond width bytes are dropped,
// and width may be at most 8, the size of value.
inline void putLE(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Overwrites in place, so the length and the recorded offsets stay valid. at() throws
// std::out_of_range instead of writing past the end.
inline void patchLE(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

inline std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw DEFLATE (no zlib header) of `data`.
inline std::string rawDeflate(const std::string& data, int level = 6) {
    // Zeroed because zlib reads the allocator fields on init; null there selects its default
    // allocator.
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst-case size, so one call with Z_FINISH can complete the stream;
    // the string is cut to total_out afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked after deflateEnd, so the zlib state is freed on the failing path too.
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// An extra-field block.
inline std::string extraBlock(std::uint16_t id, const std::string& data) {
    std::string out;
    putLE(out, id, 2);
    // Counts the data without the 4-byte block header: "ab" gives length 2 in a 6-byte block.
    putLE(out, data.size(), 2);
    return out + data;
}

inline ZipTestArchive buildZip(const std::vector<ZipTestEntry>& entries,
                               const ZipTestOptions& options = {}) {
    ZipTestArchive archive;
    std::string& out = archive.bytes;
    // Collected apart from out, because the directory has to follow the last local record.
    std::string central;
    for (const ZipTestEntry& e : entries) {
        const bool folder = !e.name.empty() && e.name.back() == '/';
        const std::string payload =
            e.rawData ? *e.rawData : (e.deflate ? rawDeflate(e.data) : e.data);
        const std::uint16_t method = e.method.value_or(e.deflate ? 8 : 0);
        const std::uint32_t crc = e.crc.value_or(crcOf(e.data));
        const std::uint32_t compressed =
            e.compressedSize.value_or(static_cast<std::uint32_t>(payload.size()));
        const std::uint32_t uncompressed =
            e.uncompressedSize.value_or(static_cast<std::uint32_t>(e.data.size()));
        const std::uint16_t flags =
            static_cast<std::uint16_t>(e.flags | (e.dataDescriptor ? 0x0008 : 0));
        const std::string localName = e.localName.value_or(e.name);

        // Taken before the signature is written; the central header stores this position to lead
        // the reader back here.
        const std::uint64_t local = out.size();
        archive.localOffsets.push_back(local);
        putLE(out, 0x04034B50, 4);
        putLE(out, 20, 2);
        putLE(out, flags, 2);
        putLE(out, e.localMethod.value_or(method), 2);
        putLE(out, 0, 4);  // time, date
        putLE(out, e.dataDescriptor ? 0 : e.localCrc.value_or(crc), 4);
        putLE(out, e.dataDescriptor ? 0 : compressed, 4);
        putLE(out, e.dataDescriptor ? 0 : uncompressed, 4);
        putLE(out, localName.size(), 2);
        putLE(out, e.localExtra.size(), 2);
        out += localName + e.localExtra + payload;
        if (e.dataDescriptor) {
            putLE(out, 0x08074B50, 4);
            putLE(out, e.descriptorCrc.value_or(crc), 4);
            putLE(out, compressed, 4);
            putLE(out, uncompressed, 4);
        }

        const std::uint32_t mode = e.mode.value_or(folder ? 040755 : 0100644);
        std::string header;
        putLE(header, 0x02014B50, 4);
        putLE(header, 30, 1);  // made by: 3.0
        putLE(header, e.host, 1);
        putLE(header, 20, 2);
        putLE(header, flags, 2);
        putLE(header, method, 2);
        putLE(header, 0, 4);
        putLE(header, crc, 4);
        putLE(header, compressed, 4);
        putLE(header, uncompressed, 4);
        putLE(header, e.name.size(), 2);
        putLE(header, e.centralExtra.size(), 2);
        putLE(header, 0, 2);  // comment
        putLE(header, 0, 2);  // disk
        putLE(header, 0, 2);  // internal
        // For a plain file 0100644 is 0x81A4, giving 0x81A40000, or 0x81A40010 with
        // extraAttributes 0x10.
        putLE(header,
              (static_cast<std::uint64_t>(e.host == 3 ? mode : 0) << 16) | e.extraAttributes, 4);
        putLE(header, local, 4);
        header += e.name + e.centralExtra;
        archive.centralOffsets.push_back(static_cast<std::uint64_t>(central.size()));
        central += header;
    }
    archive.centralDirectoryOffset = out.size();
    // Turns positions within the directory into positions in the archive. Two stored entries "a"
    // holding "hi" take 33 bytes each, so the directory starts at 66 and the second header, 47
    // bytes in, is at 113.
    for (auto& offset : archive.centralOffsets) offset += archive.centralDirectoryOffset;
    out += central;

    // Wraps at 65,536 entries; the 64-bit record below carries the full count.
    const auto count = static_cast<std::uint16_t>(entries.size());
    if (options.zip64) {
        const std::uint64_t record = out.size();
        putLE(out, 0x06064B50, 4);
        // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        putLE(out, 44, 8);
        putLE(out, 45, 2);
        putLE(out, 45, 2);
        putLE(out, 0, 4);
        putLE(out, 0, 4);
        putLE(out, entries.size(), 8);
        putLE(out, entries.size(), 8);
        putLE(out, central.size(), 8);
        putLE(out, archive.centralDirectoryOffset, 8);
        putLE(out, 0x07064B50, 4);
        putLE(out, 0, 4);
        putLE(out, record, 8);
        putLE(out, 1, 4);
    }
    archive.endOffset = out.size();
    putLE(out, 0x06054B50, 4);
    putLE(out, options.thisDisk.value_or(0), 2);
    putLE(out, options.centralDisk.value_or(0), 2);
    putLE(out, options.entriesOnDisk.value_or(count), 2);
    putLE(out, options.totalEntries.value_or(count), 2);
    putLE(out, central.size(), 4);
    putLE(out,
          options.centralOffsetField.value_or(
              static_cast<std::uint32_t>(archive.centralDirectoryOffset)),
          4);
    putLE(out,
          options.commentLengthField.value_or(static_cast<std::uint16_t>(options.comment.size())),
          2);
    out += options.comment + options.trailing;
    return archive;
}

}  // namespace tolvane::test
