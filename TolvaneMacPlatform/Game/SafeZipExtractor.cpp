#include "TolvaneMacPlatform/Game/SafeZipExtractor.hpp"

#include <algorithm>
#include <memory>

#include "HostKit/Compression/CRC32.hpp"
#include "HostKit/Compression/Inflater.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"
#include "TolvaneMacPlatform/Game/ZipDirectoryPieces.hpp"

namespace tolvane::SafeZipExtractor {

namespace {

// A stored entry is copied through one chunk of 128 KiB; a deflated one is
// read in chunks of 64 KiB into an output window of 128 KiB (packed data
// inflates to about twice its size, so each chunk about fills the window),
// whatever the entry sizes: larger buffers save no measurable time, as a
// 512 MiB entry takes a few thousand reads either way. Beside them the
// extraction holds a 64 KiB piece of the central directory while it
// compares it, and one entry at a time; the caller's plan holds each name
// once beside 40 bytes of sizes and offsets an entry.
constexpr std::size_t chunkBytes = 131'072;
constexpr std::size_t compressedChunkBytes = 65'536;

[[noreturn]] void refuse(const char* reason) {
    throw GameError(GameErrorCode::archiveInvalid, reason);
}

void stopIfAsked(const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) throw CancellationError{};
}

// The folders on the way to the last entry, held open: entries come folder
// by folder, so the next one mostly shares them and only the folders it does
// not share are created and opened (for 10,000 files in 100 folders that
// saves four mkdirat and openat calls a file). Held descriptors are never
// looked up by name again. Closes them all, also on failure.
class OpenFolders final {
public:
    explicit OpenFolders(int destinationFD) : root_(destinationFD) {}

    // The descriptor of the folder made of the first `count` segments.
    int open(const std::vector<std::string>& segments, std::size_t count) {
        std::size_t shared = 0;
        while (shared < count && shared < names_.size() && names_[shared] == segments[shared])
            ++shared;
        while (names_.size() > shared) {
            fds_.pop_back();
            names_.pop_back();
        }
        for (std::size_t i = shared; i < count; ++i) {
            const int parent = fds_.empty() ? root_ : fds_.back().get();
            fds_.push_back(GameFiles::openDirectory(parent, segments[i], true));
            names_.push_back(segments[i]);
        }
        return fds_.empty() ? root_ : fds_.back().get();
    }

private:
    int root_;
    std::vector<std::string> names_;
    std::vector<FileDescriptor> fds_;
};

struct Written {
    std::uint64_t bytes = 0;
    std::vector<std::uint8_t> digest;  // empty unless fingerprinted
};

// Counts, checks, hashes and writes the decoded bytes of one entry.
class Output final {
public:
    Output(int fd, std::uint64_t declared, bool fingerprint)
        : fd_(fd), declared_(declared), sha_(fingerprint ? std::make_unique<SHA256>() : nullptr) {}

    void put(const std::uint8_t* bytes, std::size_t count) {
        if (count == 0) return;
        if (count > declared_ - total_) refuse("an entry is longer than it declared");
        total_ += count;
        crc_.update(bytes, count);
        if (sha_) sha_->update(bytes, count);
        GameFiles::writeAll(fd_, std::span(bytes, count));
    }

    std::uint64_t total() const { return total_; }
    std::uint32_t crc() const { return crc_.value(); }
    std::vector<std::uint8_t> digest() const {
        if (!sha_) return {};
        const SHA256::Digest d = sha_->finalize();
        return {d.begin(), d.end()};
    }

private:
    int fd_;
    std::uint64_t declared_;
    std::uint64_t total_ = 0;
    CRC32 crc_;
    std::unique_ptr<SHA256> sha_;
};

void readChunk(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t count) {
    const std::size_t got = GameFiles::mappingErrors(GameErrorCode::archiveInvalid, [&] {
        return PosixFiles::readFullyAt(fd, offset, std::span(into, count));
    });
    if (got != count) refuse("the archive ends before the data it announces");
}

void copyStored(int archiveFD, const ZipEntry& entry, Output& out,
                const std::function<bool()>& cancelled) {
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, entry.compressedSize)));
    std::uint64_t done = 0;
    while (done < entry.compressedSize) {
        stopIfAsked(cancelled);
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunkBytes, entry.compressedSize - done));
        readChunk(archiveFD, entry.dataOffset + done, chunk.data(), count);
        done += count;
        out.put(chunk.data(), count);
    }
}

void inflateEntry(int archiveFD, const ZipEntry& entry, Output& out,
                  const std::function<bool()>& cancelled) {
    std::unique_ptr<Inflater> decoder;
    try {
        decoder = std::make_unique<Inflater>();
    } catch (const std::runtime_error&) {
        refuse("the decompressor could not start");
    }
    Inflater& inflater = *decoder;
    if (entry.compressedSize == 0) refuse("a compressed entry ends early");
    std::vector<std::uint8_t> window(chunkBytes);
    // One input buffer for the whole entry, filled again for each chunk.
    std::vector<std::uint8_t> chunk;
    std::uint64_t read = 0;
    bool ended = false;
    while (read < entry.compressedSize) {
        stopIfAsked(cancelled);
        const auto count = static_cast<std::size_t>(
            std::min<std::uint64_t>(compressedChunkBytes, entry.compressedSize - read));
        chunk.resize(count);
        readChunk(archiveFD, entry.dataOffset + read, chunk.data(), count);
        read += count;
        const bool lastChunk = read == entry.compressedSize;
        std::size_t offset = 0;
        int idleCalls = 0;
        while (true) {
            const Inflater::Step step = inflater.process(
                chunk.data() + offset, chunk.size() - offset, window.data(), window.size());
            offset += step.consumed;
            if (step.status == Inflater::Status::invalidData)
                refuse("an entry is not valid compressed data");
            out.put(window.data(), step.produced);
            if (step.status == Inflater::Status::streamEnded) {
                // The stream may end only with the very last compressed byte.
                if (offset != chunk.size() || !lastChunk)
                    refuse("an entry has trailing compressed data");
                ended = true;
                break;
            }
            const bool windowFull = step.produced == window.size();
            if (offset == chunk.size() && !windowFull) break;  // wants the next chunk
            if (step.consumed == 0 && step.produced == 0) {
                // Input remains, yet the decoder neither reads nor writes.
                if (++idleCalls >= 2) refuse("an entry is not valid compressed data");
            } else {
                idleCalls = 0;
            }
        }
        if (ended) break;
    }
    if (!ended) refuse("a compressed entry ends early");
}

Written writeFile(int archiveFD, const ZipEntry& entry, int parentFD, const std::string& name,
                  std::uint64_t budget, bool fingerprint, const std::function<bool()>& cancelled) {
    if (entry.uncompressedSize > budget) refuse("the entries are larger than the package declares");
    GameFiles::requireComponent(name);
    const mode_t mode = entry.executable ? 0700 : 0600;
    FileDescriptor fd = GameFiles::mappingErrors(
        GameErrorCode::unsafePath, [&] { return PosixFiles::createFileAt(parentFD, name, mode); });
    try {
        // The process umask must not decide the mode.
        GameFiles::mappingErrors(GameErrorCode::unsafePath,
                                 [&] { PosixFiles::setMode(fd.get(), mode); });
        Output out(fd.get(), entry.uncompressedSize, fingerprint);
        if (entry.method == 0) {
            copyStored(archiveFD, entry, out, cancelled);
        } else {
            inflateEntry(archiveFD, entry, out, cancelled);
        }
        if (out.total() != entry.uncompressedSize) refuse("an entry is shorter than it declared");
        if (out.crc() != entry.crc32) refuse("an entry does not match its checksum");
        Written written{out.total(), out.digest()};
        GameFiles::mappingErrors(GameErrorCode::archiveInvalid, [&] { PosixFiles::close(fd); });
        return written;
    } catch (...) {
        // The file was created exclusively above, so it is ours: a refused
        // entry leaves no half-written file behind.
        fd.reset();
        try {
            PosixFiles::removeFileAt(parentFD, name);
        } catch (const std::system_error&) {
            // The error rethrown below is what the caller needs; a half file left here lies in
            // the extraction folder, which a refused install removes whole.
        }
        throw;
    }
}

// The central directory is read again where the plan found it and compared
// with the checked plan one entry at a time, so no second plan is built: a
// name, size, checksum, method or offset that differs, an entry that no
// longer parses, or bytes beyond the last entry mean the archive changed.
void requireUnchanged(int archiveFD, const ZipPlan& plan) {
    bool same = false;
    try {
        ZipDirectoryPieces pieces(archiveFD, plan.centralDirectoryOffset,
                                  plan.centralDirectorySize);
        same = true;
        for (std::size_t i = 0; same && i < plan.entries.size(); ++i) {
            ByteReader reader(pieces.nextHeader());
            const ZipEntry again =
                ZipArchive::parseCentralEntry(reader, plan.centralDirectoryOffset);
            const ZipEntry checked = plan.entries[i];
            same = reader.remaining() == 0 && again.path == checked.path &&
                   again.isDirectory == checked.isDirectory &&
                   again.compressedSize == checked.compressedSize &&
                   again.uncompressedSize == checked.uncompressedSize &&
                   again.crc32 == checked.crc32 && again.method == checked.method &&
                   again.flags == checked.flags &&
                   again.localHeaderOffset == checked.localHeaderOffset &&
                   again.executable == checked.executable;
        }
        same = same && pieces.left() == 0;
    } catch (const GameError&) {
        same = false;
    }
    if (!same) refuse("the archive changed while it was being unpacked");
}

}  // namespace

std::optional<std::string> guardedRelativePath(const std::vector<std::string>& segments,
                                               std::size_t bundleDepth) {
    if (segments.size() < bundleDepth + 2) return std::nullopt;
    const std::vector<std::string> rest(segments.begin() + static_cast<std::ptrdiff_t>(bundleDepth),
                                        segments.end());
    if (rest[0] != "Contents") return std::nullopt;
    if (rest.size() == 2) {
        if (rest[1] == "Info.plist") return std::string("Contents/Info.plist");
        return std::nullopt;
    }
    if (std::find(codeFolders.begin(), codeFolders.end(), rest[1]) == codeFolders.end()) {
        return std::nullopt;
    }
    std::string joined;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) joined += '/';
        joined += rest[i];
    }
    return joined;
}

ExtractionSummary extract(int archiveFD, const ZipPlan& plan, const ZipLimits& limits,
                          int destinationFD, const std::function<bool()>& cancelled) {
    requireUnchanged(archiveFD, plan);

    std::size_t bundleDepth = 1;
    if (limits.topLevel)
        bundleDepth = static_cast<std::size_t>(
                          std::count(limits.topLevel->begin(), limits.topLevel->end(), '/')) +
                      1;

    ExtractionSummary summary;
    OpenFolders folders(destinationFD);
    for (const ZipEntry& entry : plan.entries) {
        stopIfAsked(cancelled);
        const ZipName name = ZipArchive::validateName(entry.nameBytes());
        if (name.path != entry.path || name.isDirectory != entry.isDirectory) {
            throw GameError(GameErrorCode::unsafePath, "an entry name is not valid");
        }
        if (ZipArchive::localDataOffset(archiveFD, entry, plan.centralDirectoryOffset) !=
            entry.dataOffset) {
            refuse("the archive changed while it was being unpacked");
        }

        const std::vector<std::string>& segments = name.segments;
        const int parentFD = folders.open(segments, segments.size() - 1);
        if (entry.isDirectory) {
            GameFiles::openDirectory(parentFD, segments.back(), true);
            ++summary.directories;
            continue;
        }
        const std::optional<std::string> guarded = guardedRelativePath(segments, bundleDepth);
        const Written written =
            writeFile(archiveFD, entry, parentFD, segments.back(),
                      plan.unpackedBytes - summary.bytes, guarded.has_value(), cancelled);
        summary.bytes += written.bytes;
        ++summary.files;
        if (guarded) {
            GuardedFile file{*guarded, written.bytes, {}};
            std::copy(written.digest.begin(), written.digest.end(), file.sha256.begin());
            summary.guarded.push_back(std::move(file));
        }
    }
    if (summary.bytes != plan.unpackedBytes) refuse("the unpacked size is not the planned one");
    return summary;
}

}  // namespace tolvane::SafeZipExtractor
