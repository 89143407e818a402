/*
 * Checks that an unpacked game folder holds the one declared application and that its executable
 * can run on this machine, and offers helpers for opening and hashing launch files. inspect() goes
 * down from the game folder one open descriptor at a time, reads Info.plist to learn the
 * executable's name, then passes the start of that file to checkSlice(). Damaged or unexpected
 * contents mostly end as archiveInvalid, a sound build for another CPU as archUnsupported, and
 * failed folder opens as unsafePath.
 */
#include "TolvaneMacPlatform/Game/GameBundle.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"

namespace tolvane {

namespace {

// Fat headers are stored big-endian and the thin headers accepted here little-endian, which is why
// both kinds of reader exist below.
constexpr std::uint32_t fatMagic = 0xCAFEBABE;
constexpr std::uint32_t fatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t thinMagic64 = 0xFEEDFACF;
constexpr std::uint32_t cpuX86_64 = 0x01000007;
constexpr std::uint32_t cpuArm64 = 0x0100000C;
constexpr std::uint32_t machExecute = 2;
// Limits the table to 8 + 32 * 16 = 520 bytes. It also turns away Java class files, which share
// the 0xCAFEBABE magic but hold their version in the count's place, 52 for Java 8.
constexpr std::uint32_t maxFatArchitectures = 16;
constexpr std::size_t machHeaderBytes = 32;

constexpr const char* notExactly = "the game folder is not exactly the declared application";
constexpr const char* notMachO = "the application's executable is not a Mach-O file";
constexpr const char* noSlice = "the build has no slice for this Mac";

GameError archiveInvalid(const char* reason) {
    return GameError(GameErrorCode::archiveInvalid, reason);
}

// Opens a file of the bundle without following a link or waiting on a FIFO; nullopt when it
// cannot be opened.
FileDescriptor openBundleFile(int folder, const std::string& name) {
    try {
        return PosixFiles::openExistingAt(folder, name, PosixFiles::Access::read);
    } catch (const std::system_error&) {
        // An empty descriptor lets each caller report the failure in its own words.
        return FileDescriptor();
    }
}

// The status of `fd`, or nullopt when it cannot be read.
std::optional<FileStatus> statusOf(int fd) {
    try {
        return PosixFiles::status(fd);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// True when `name` below `folder` is a folder itself (a link to one is not).
bool isFolderAt(int folder, const std::string& name) {
    try {
        const auto status = PosixFiles::statusAt(folder, name);
        return status && status->isDirectory();
    } catch (const std::system_error&) {
        return false;
    }
}

FileDescriptor openFolderAt(int folder, const std::string& name) {
    return GameFiles::mappingErrors(GameErrorCode::unsafePath,
                                    [&] { return PosixFiles::openDirectoryAt(folder, name); });
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
    // Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
    // would reach the sign bit. CA FE BA BE gives 0xCAFEBABE.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
std::uint64_t bigEndian64(const std::uint8_t* p) {
    return (std::uint64_t{bigEndian32(p)} << 32) | bigEndian32(p + 4);
}
std::uint32_t littleEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           p[0];
}
std::uint16_t littleEndian16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint64_t littleEndian64(const std::uint8_t* p) {
    return (std::uint64_t{littleEndian32(p + 4)} << 32) | littleEndian32(p);
}

bool accepts(const HostCPU& host, std::uint32_t cpu) {
    // An arm64 Mac takes Intel code only with Rosetta present; an Intel Mac never takes arm64
    // code.
    if (host.isArm64) return cpu == cpuArm64 || (host.hasRosetta && cpu == cpuX86_64);
    return cpu == cpuX86_64;
}

// The thin-header test; returns the header's CPU type.
std::uint32_t thinCPU(const std::uint8_t* header, std::size_t available, std::uint64_t fileSize) {
    // The fields read below end at byte 24, but a whole 64-bit Mach-O header is required.
    if (available < machHeaderBytes) throw archiveInvalid(notMachO);
    const std::uint32_t magic = littleEndian32(header);
    const std::uint32_t fileType = littleEndian32(header + 12);
    const std::uint32_t commands = littleEndian32(header + 16);
    // Kept in 64 bits so that adding the header size below cannot wrap around.
    const std::uint64_t commandBytes = littleEndian32(header + 20);
    if (magic != thinMagic64 || fileType != machExecute || commands == 0 ||
        commandBytes + machHeaderBytes > fileSize) {
        throw archiveInvalid(notMachO);
    }
    return littleEndian32(header + 4);
}

// ELF64, little-endian, current version, an executable or position-independent executable
// whose program header table lies inside the file: the shape of a program this host can load.
bool isWellFormedElf64(const std::vector<std::uint8_t>& head, std::uint64_t fileSize) {
    constexpr std::size_t elfHeaderBytes = 64;
    if (head.size() < elfHeaderBytes) return false;
    if (head[4] != 2 /* 64-bit */ || head[5] != 1 /* little-endian */ || head[6] != 1) return false;
    const std::uint16_t type = littleEndian16(head.data() + 16);
    constexpr std::uint16_t elfExec = 2, elfDyn = 3;
    if (type != elfExec && type != elfDyn) return false;
    const std::uint64_t phoff = littleEndian64(head.data() + 32);
    const std::uint16_t phentsize = littleEndian16(head.data() + 54);
    const std::uint16_t phnum = littleEndian16(head.data() + 56);
    // 56 bytes is the size of one ELF64 program header, so a smaller entry could not hold it.
    if (phnum == 0 || phentsize < 56) return false;
    const std::uint64_t tableBytes = std::uint64_t{phentsize} * phnum;
    // `phoff <= fileSize` comes before the subtraction, which would otherwise wrap. With 13
    // entries of 56 bytes at offset 64, the table takes 728 bytes and the file needs at least 792.
    return phoff >= elfHeaderBytes && phoff <= fileSize && tableBytes <= fileSize - phoff;
}

bool isElf(const std::vector<std::uint8_t>& head) {
    return head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' &&
           head[3] == 'F';
}

// On a case-insensitive volume, opening "Contents" also finds "contents". Comparing with the
// listing demands the exact spelling.
void requireSpelled(int folder, const std::string& name) {
    const std::vector<std::string> names = GameFiles::list(folder);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        throw archiveInvalid("the application's files are not spelled as the bundle names them");
    }
}

FileDescriptor openChild(int folder, const std::string& name) {
    // Tested before opening, so a missing folder or a link counts as a bad archive, while a
    // failure of the open itself becomes unsafePath.
    if (!isFolderAt(folder, name))
        throw archiveInvalid("the application is missing a required folder");
    GameFiles::requireComponent(name);
    return openFolderAt(folder, name);
}

std::vector<std::uint8_t> readSmallFile(int folder, const std::string& name, std::size_t limit) {
    const FileDescriptor file = openBundleFile(folder, name);
    if (!file) throw archiveInvalid("the application is missing a required file");
    // Size and type come from the open descriptor, so they belong to the same file that is read
    // below, even if the name is replaced meanwhile.
    const auto info = statusOf(file.get());
    // The lower bound comes first: a negative size cast to unsigned would be huge.
    if (!info || !info->isRegular() || info->sizeBytes < 1 ||
        static_cast<std::uint64_t>(info->sizeBytes) > limit) {
        throw archiveInvalid("the application's Info.plist is not usable");
    }
    return GameFiles::readExactly(file.get(), 0, static_cast<std::size_t>(info->sizeBytes));
}

// The only entry of `folder` must be `name`, a directory; opens it.
FileDescriptor openOnlyEntry(int folder, const std::string& name) {
    const std::vector<std::string> names = GameFiles::list(folder);
    // Any second entry beside the expected folder refuses the whole game folder.
    if (names.size() != 1 || names.front() != name || !isFolderAt(folder, name)) {
        throw archiveInvalid(notExactly);
    }
    GameFiles::requireComponent(name);
    return openFolderAt(folder, name);
}

// The name comes from Info.plist and is used as one path component, so anything that could lead to
// another folder is refused.
bool usableExecutableName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos) return false;
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and count as control characters. NUL is refused too, as it would cut the name short in a
    // system call.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Repeated, leading and trailing slashes vanish: "Game//Game.app/" gives "Game" and "Game.app".
std::vector<std::string> splitDroppingEmpty(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string piece =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

}  // namespace

BundleIdentity GameBundle::inspect(int gameDirectory, const std::string& appName,
                                   const HostCPU& host) {
    const std::vector<std::string> segments = splitDroppingEmpty(appName);
    // The application lies directly in the game folder or inside a single enclosing folder, no
    // deeper.
    if (segments.empty() || segments.size() > 2) throw archiveInvalid(notExactly);

    // A duplicate lets `current` be replaced and closed on the way down while the caller's
    // descriptor stays open.
    FileDescriptor current = GameFiles::mappingErrors(
        GameErrorCode::unsafePath, [&] { return PosixFiles::duplicate(gameDirectory); });
    if (segments.size() == 2) current = openOnlyEntry(current.get(), segments.front());
    const FileDescriptor bundle = openOnlyEntry(current.get(), segments.back());
    current.reset();

    // Spelling is checked before each open, since the open alone would accept another case on some
    // volumes.
    requireSpelled(bundle.get(), "Contents");
    const FileDescriptor contents = openChild(bundle.get(), "Contents");
    requireSpelled(contents.get(), "Info.plist");
    requireSpelled(contents.get(), "MacOS");

    const std::vector<std::uint8_t> plistBytes =
        readSmallFile(contents.get(), "Info.plist", hostkit::maxGameInfoPlistBytes);
    const auto strings = hostkit::parseInfoPlistStrings(plistBytes.data(), plistBytes.size());
    if (!strings) throw archiveInvalid("the application's Info.plist cannot be read");
    const auto value = [&](const char* key) -> std::optional<std::string> {
        const auto found = strings->find(key);
        return found == strings->end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    const std::optional<std::string> executable = value("CFBundleExecutable");
    const std::optional<std::string> identifier = value("CFBundleIdentifier");
    if (!executable || !usableExecutableName(*executable) || !identifier || identifier->empty() ||
        identifier->size() > 255) {
        throw archiveInvalid("the application's Info.plist has no usable executable or identifier");
    }
    // A missing package type is accepted; only a different one is refused.
    if (const auto packageType = value("CFBundlePackageType");
        packageType && *packageType != "APPL") {
        throw archiveInvalid("the bundle is not an application");
    }

    const FileDescriptor macOS = openChild(contents.get(), "MacOS");
    // The name in Info.plist must match the file on disk letter for letter.
    requireSpelled(macOS.get(), *executable);
    const FileDescriptor file = openBundleFile(macOS.get(), *executable);
    if (!file) throw archiveInvalid("the application's executable is missing");
    constexpr std::uint32_t ownerExecute = 0100;
    const auto info = statusOf(file.get());
    if (!info || !info->isRegular() || info->sizeBytes <= 0 ||
        (info->permissions & ownerExecute) == 0) {
        throw archiveInvalid("the application's executable is not an executable file");
    }
    std::vector<std::uint8_t> head(headerBytes);
    std::size_t got = 0;
    try {
        got = PosixFiles::readFullyAt(file.get(), 0, head);
    } catch (const std::system_error&) {
        throw archiveInvalid(notMachO);
    }
    // Eight bytes cover the magic and the architecture count, the least that checkSlice() needs to
    // tell the formats apart.
    if (got < 8) throw archiveInvalid(notMachO);
    // Shrinks the buffer to what was read, so that checkSlice() judges a short file by its real
    // bytes and not by zero padding.
    head.resize(got);
    const int fd = file.get();
    // The callback holds only the descriptor's number; `file` stays open for the whole call.
    checkSlice(head, static_cast<std::uint64_t>(info->sizeBytes), host,
               [fd](std::uint64_t offset, std::size_t count) {
                   return GameFiles::readExactly(fd, offset, count);
               });
    return BundleIdentity{appName, *identifier, *executable, "Contents/MacOS/" + *executable};
}

// `head` is the start of the file and `read` fetches slice headers further in, so only fat files
// need the callback. Malformed input gives archiveInvalid, a well-formed file for another CPU
// archUnsupported.
void GameBundle::checkSlice(const std::vector<std::uint8_t>& head, std::uint64_t fileSize,
                            const HostCPU& host, const ReadAt& read) {
    if (isElf(head)) {
        // This host runs ELF: a well-formed one must carry x86-64 code, anything else has no
        // code for this machine.
        if (!isWellFormedElf64(head, fileSize)) throw archiveInvalid(notMachO);
        constexpr std::uint16_t elfX86_64 = 62;
        if (littleEndian16(head.data() + 18) == elfX86_64 && !host.isArm64) return;
        throw GameError(GameErrorCode::archUnsupported, noSlice);
    }
    if (head.size() < 8) throw archiveInvalid(notMachO);
    // A thin little-endian file starts CF FA ED FE, matches neither fat magic in this byte order
    // and goes on to thinCPU().
    const std::uint32_t magic = bigEndian32(head.data());
    if (magic != fatMagic && magic != fatMagic64) {
        const std::uint32_t cpu = thinCPU(head.data(), head.size(), fileSize);
        if (!accepts(host, cpu)) throw GameError(GameErrorCode::archUnsupported, noSlice);
        return;
    }
    const bool wide = magic == fatMagic64;
    const std::uint32_t count = bigEndian32(head.data() + 4);
    // Both layouts begin with CPU type and subtype, but the wide one has 8-byte offset and size
    // fields, hence the different positions read in the loop.
    const std::uint64_t entryBytes = wide ? 32 : 20;
    if (count < 1 || count > maxFatArchitectures) throw archiveInvalid(notMachO);
    const std::uint64_t tableEnd = 8 + entryBytes * count;
    // Two narrow entries end at 8 + 20 * 2 = 48. The table has to fit in `head` as well as in the
    // file, because the loop reads entries straight from `head`.
    if (tableEnd > fileSize || tableEnd > head.size()) throw archiveInvalid(notMachO);

    bool found = false;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint8_t* entry = head.data() + 8 + entryBytes * index;
        const std::uint32_t cpu = bigEndian32(entry);
        const std::uint64_t offset = wide ? bigEndian64(entry + 8) : bigEndian32(entry + 8);
        const std::uint64_t size = wide ? bigEndian64(entry + 16) : bigEndian32(entry + 12);
        // Applies to slices for other CPUs too, so one bad entry refuses the file. `offset >
        // fileSize` is tested before the subtraction, which could otherwise wrap.
        if (offset < tableEnd || size < machHeaderBytes || offset > fileSize ||
            size > fileSize - offset) {
            throw archiveInvalid(notMachO);
        }
        if (!accepts(host, cpu)) continue;
        if (fileSize - offset < machHeaderBytes) throw archiveInvalid(notMachO);
        std::vector<std::uint8_t> header;
        try {
            header = read(offset, machHeaderBytes);
        } catch (...) {
            // Whatever the callback throws becomes one error, so callers need not know how the
            // bytes are read.
            throw archiveInvalid(notMachO);
        }
        // The table's claim must agree with the slice's own header; otherwise a mislabelled slice
        // would count as a match.
        if (thinCPU(header.data(), header.size(), fileSize) != cpu) throw archiveInvalid(notMachO);
        // The loop goes on after a match, so with Rosetta on arm64 both the Intel and the arm64
        // slice are checked.
        found = true;
    }
    if (!found) throw GameError(GameErrorCode::archUnsupported, noSlice);
}

// Size and hash are built from the same reads, so they describe the same bytes even if the file's
// length changes after the status call.
GameBundle::Fingerprint GameBundle::fingerprint(int directoryFD, const std::string& name) {
    const FileDescriptor file = openBundleFile(directoryFD, name);
    if (!file) throw GameError(GameErrorCode::unsafePath, "a launch file is missing");
    const auto info = statusOf(file.get());
    if (!info || !info->isRegular()) {
        throw GameError(GameErrorCode::unsafePath, "a launch file is not a regular file");
    }
    SHA256 hash;
    Fingerprint result;
    std::vector<std::uint8_t> chunk(262'144);
    while (true) {
        const std::size_t got = GameFiles::mappingErrors(
            GameErrorCode::unsafePath, [&] { return PosixFiles::readFully(file.get(), chunk); });
        hash.update(chunk.data(), got);
        result.size += got;
        // A short read marks the end. A file of exactly 262,144 bytes fills the first chunk and
        // needs a second read that returns 0.
        if (got < chunk.size()) break;
    }
    result.sha256 = hash.finalize();
    return result;
}

// Returns a raw descriptor that the caller must close. With no segments it is a duplicate of
// `directoryFD`, so closing it leaves the original open.
int GameBundle::openDirectory(int directoryFD, const std::vector<std::string>& segments) {
    FileDescriptor current = GameFiles::mappingErrors(
        GameErrorCode::unsafePath, [&] { return PosixFiles::duplicate(directoryFD); });
    for (const std::string& name : segments) {
        // Each segment must be one plain component, so the walk can only go down. A NUL would end
        // the name early in the system call and open a different folder.
        const bool usable = !name.empty() && name != "." && name != ".." &&
                            name.find('/') == std::string::npos &&
                            name.find('\0') == std::string::npos;
        FileDescriptor next;
        try {
            if (usable) next = PosixFiles::openDirectoryAt(current.get(), name);
        } catch (const std::system_error&) {
            // Missing, a link or no folder: refused just below.
        }
        // An unusable name and a failed open both leave `next` empty and give the same error.
        if (!next) throw GameError(GameErrorCode::unsafePath, "a launch folder is missing");
        current = std::move(next);
    }
    // Gives up ownership; without it the descriptor would be closed on return.
    return current.release();
}

}  // namespace tolvane
