#include "TolvaneMacPlatform/Game/GameBundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/Posix.hpp"

namespace tolvane {

namespace {

constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int fileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

constexpr std::uint32_t fatMagic = 0xCAFEBABE;
constexpr std::uint32_t fatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t thinMagic64 = 0xFEEDFACF;
constexpr std::uint32_t cpuX86_64 = 0x01000007;
constexpr std::uint32_t cpuArm64 = 0x0100000C;
constexpr std::uint32_t machExecute = 2;
constexpr std::uint32_t maxFatArchitectures = 16;
constexpr std::size_t machHeaderBytes = 32;

constexpr const char* notExactly = "the game folder is not exactly the declared application";
constexpr const char* notMachO = "the application's executable is not a Mach-O file";
constexpr const char* noSlice = "the build has no slice for this Mac";

GameError archiveInvalid(const char* reason) {
    return GameError(GameErrorCode::archiveInvalid, reason);
}

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::uint32_t bigEndian32(const std::uint8_t* p) {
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
    if (host.isArm64) return cpu == cpuArm64 || (host.hasRosetta && cpu == cpuX86_64);
    return cpu == cpuX86_64;
}

// The thin-header test; returns the header's CPU type.
std::uint32_t thinCPU(const std::uint8_t* header, std::size_t available, std::uint64_t fileSize) {
    if (available < machHeaderBytes) throw archiveInvalid(notMachO);
    const std::uint32_t magic = littleEndian32(header);
    const std::uint32_t fileType = littleEndian32(header + 12);
    const std::uint32_t commands = littleEndian32(header + 16);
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
    if (phnum == 0 || phentsize < 56) return false;
    const std::uint64_t tableBytes = std::uint64_t{phentsize} * phnum;
    return phoff >= elfHeaderBytes && phoff <= fileSize && tableBytes <= fileSize - phoff;
}

bool isElf(const std::vector<std::uint8_t>& head) {
    return head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' &&
           head[3] == 'F';
}

void requireSpelled(int folder, const std::string& name) {
    const std::vector<std::string> names = Posix::list(folder);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        throw archiveInvalid("the application's files are not spelled as the bundle names them");
    }
}

int openChild(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
        throw archiveInvalid("the application is missing a required folder");
    }
    Posix::requireComponent(name);
    const int fd = ::openat(folder, name.c_str(), dirFlags);
    if (fd < 0) throw Posix::error(errno, GameErrorCode::unsafePath);
    return fd;
}

std::vector<std::uint8_t> readSmallFile(int folder, const std::string& name, std::size_t limit) {
    Descriptor file(::openat(folder, name.c_str(), fileFlags));
    if (file.fd < 0) throw archiveInvalid("the application is missing a required file");
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
        static_cast<std::uint64_t>(info.st_size) > limit) {
        throw archiveInvalid("the application's Info.plist is not usable");
    }
    return Posix::readExactly(file.fd, 0, static_cast<std::size_t>(info.st_size));
}

// The only entry of `folder` must be `name`, a directory; opens it.
int openOnlyEntry(int folder, const std::string& name) {
    const std::vector<std::string> names = Posix::list(folder);
    struct stat info {};
    if (names.size() != 1 || names.front() != name ||
        ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
        throw archiveInvalid(notExactly);
    }
    Posix::requireComponent(name);
    const int fd = ::openat(folder, name.c_str(), dirFlags);
    if (fd < 0) throw Posix::error(errno, GameErrorCode::unsafePath);
    return fd;
}

bool usableExecutableName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos) return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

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
    if (segments.empty() || segments.size() > 2) throw archiveInvalid(notExactly);

    Descriptor current(::fcntl(gameDirectory, F_DUPFD_CLOEXEC, 0));
    if (current.fd < 0) throw Posix::error(errno, GameErrorCode::unsafePath);
    if (segments.size() == 2) current = Descriptor(openOnlyEntry(current.fd, segments.front()));
    const Descriptor bundle(openOnlyEntry(current.fd, segments.back()));
    current.reset();

    requireSpelled(bundle.fd, "Contents");
    const Descriptor contents(openChild(bundle.fd, "Contents"));
    requireSpelled(contents.fd, "Info.plist");
    requireSpelled(contents.fd, "MacOS");

    const std::vector<std::uint8_t> plistBytes =
        readSmallFile(contents.fd, "Info.plist", maxInfoPlistBytes);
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
    if (const auto packageType = value("CFBundlePackageType");
        packageType && *packageType != "APPL") {
        throw archiveInvalid("the bundle is not an application");
    }

    const Descriptor macOS(openChild(contents.fd, "MacOS"));
    requireSpelled(macOS.fd, *executable);
    const Descriptor file(::openat(macOS.fd, executable->c_str(), fileFlags));
    if (file.fd < 0) throw archiveInvalid("the application's executable is missing");
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        (info.st_mode & S_IXUSR) == 0) {
        throw archiveInvalid("the application's executable is not an executable file");
    }
    std::vector<std::uint8_t> head(headerBytes);
    ssize_t got = -1;
    do {
        got = ::pread(file.fd, head.data(), head.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 8) throw archiveInvalid(notMachO);
    head.resize(static_cast<std::size_t>(got));
    const int fd = file.fd;
    checkSlice(head, static_cast<std::uint64_t>(info.st_size), host,
               [fd](std::uint64_t offset, std::size_t count) {
                   return Posix::readExactly(fd, offset, count);
               });
    return BundleIdentity{appName, *identifier, *executable, "Contents/MacOS/" + *executable};
}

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
    const std::uint32_t magic = bigEndian32(head.data());
    if (magic != fatMagic && magic != fatMagic64) {
        const std::uint32_t cpu = thinCPU(head.data(), head.size(), fileSize);
        if (!accepts(host, cpu)) throw GameError(GameErrorCode::archUnsupported, noSlice);
        return;
    }
    const bool wide = magic == fatMagic64;
    const std::uint32_t count = bigEndian32(head.data() + 4);
    const std::uint64_t entryBytes = wide ? 32 : 20;
    if (count < 1 || count > maxFatArchitectures) throw archiveInvalid(notMachO);
    const std::uint64_t tableEnd = 8 + entryBytes * count;
    if (tableEnd > fileSize || tableEnd > head.size()) throw archiveInvalid(notMachO);

    bool found = false;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint8_t* entry = head.data() + 8 + entryBytes * index;
        const std::uint32_t cpu = bigEndian32(entry);
        const std::uint64_t offset = wide ? bigEndian64(entry + 8) : bigEndian32(entry + 8);
        const std::uint64_t size = wide ? bigEndian64(entry + 16) : bigEndian32(entry + 12);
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
            throw archiveInvalid(notMachO);
        }
        if (thinCPU(header.data(), header.size(), fileSize) != cpu) throw archiveInvalid(notMachO);
        found = true;
    }
    if (!found) throw GameError(GameErrorCode::archUnsupported, noSlice);
}

GameBundle::Fingerprint GameBundle::fingerprint(int directoryFD, const std::string& name) {
    const Descriptor file(::openat(directoryFD, name.c_str(), fileFlags));
    if (file.fd < 0) throw GameError(GameErrorCode::unsafePath, "a launch file is missing");
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw GameError(GameErrorCode::unsafePath, "a launch file is not a regular file");
    }
    SHA256 hash;
    Fingerprint result;
    std::vector<std::uint8_t> chunk(262'144);
    while (true) {
        const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw Posix::error(errno, GameErrorCode::unsafePath);
        }
        if (got == 0) break;
        hash.update(chunk.data(), static_cast<std::size_t>(got));
        result.size += static_cast<std::uint64_t>(got);
    }
    result.sha256 = hash.finalize();
    return result;
}

int GameBundle::openDirectory(int directoryFD, const std::vector<std::string>& segments) {
    int current = ::fcntl(directoryFD, F_DUPFD_CLOEXEC, 0);
    if (current < 0) throw Posix::error(errno, GameErrorCode::unsafePath);
    for (const std::string& name : segments) {
        const bool usable = !name.empty() && name != "." && name != ".." &&
                            name.find('/') == std::string::npos &&
                            name.find('\0') == std::string::npos;
        const int next = usable ? ::openat(current, name.c_str(), dirFlags) : -1;
        ::close(current);
        if (next < 0) throw GameError(GameErrorCode::unsafePath, "a launch folder is missing");
        current = next;
    }
    return current;
}

}  // namespace tolvane
