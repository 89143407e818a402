#include "HostKit/Security/BundleSignature.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/FileDescriptor.hpp"
#include "HostKit/Files/PosixFiles.hpp"

namespace tolvane::hostkit {

namespace {

using Code = BundleSignatureError::Code;

constexpr std::string_view header = "tolvane-bundle-manifest 1\n";
constexpr const char* manifestName = "manifest";
constexpr const char* signatureName = "signature";
constexpr const char* certificateName = "certificate.pem";
// A manifest line is about 100 bytes; 150,000 entries stay well below this.
constexpr std::size_t maximumManifestBytes = 64 * 1024 * 1024;
constexpr std::size_t maximumCertificateBytes = 64 * 1024;

[[noreturn]] void fail(Code code, std::string detail) {
    throw BundleSignatureError(code, std::move(detail));
}

// Path bytes outside a plain set are written as %XX, so a line never holds a
// blank, a line break or a byte that reads differently elsewhere.
std::string encodePath(std::string_view path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/' ||
                           c == '+' || c == ',' || c == '@' || c == '=';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The mode a bundle entry is meant to have. Archives carry only whether a
// file is executable and the extractor gives its own owner-only modes, so the
// manifest records that one bit: a folder or executable file is 0755, any
// other file 0644, whatever the bits on this disk.
std::string modeOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0) return "0755";
    return "0644";
}

std::string hexOf(const PublicKey& key) { return Hex::lower(key); }

// Splits a link target at its slashes; empty parts and "." are kept and
// skipped by the resolver, as the kernel does.
std::vector<std::string> partsOf(std::string_view target) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = target.find('/', start);
        parts.emplace_back(target.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& segments) {
    std::string path;
    for (const auto& segment : segments) {
        if (!path.empty()) path += '/';
        path += segment;
    }
    return path;
}

// The kernel gives up on a path after 40 links (ELOOP); so does the resolver.
constexpr int maximumLinkHops = 40;
// Steps over all links of one bundle: a tangle of links that expand each
// other is refused long before it costs more than a second.
constexpr std::size_t maximumResolutionSteps = 16 * 1024 * 1024;

// What the walk found at one path below the bundle root.
struct Node {
    char kind = 'f';  // 'f' file, 'd' folder, 'l' link
    std::string target;
};

// Resolves every link of the bundle step by step as the kernel would, but
// over the entries the walk found: a link met on the way is expanded in
// place, ".." climbs one real folder. A step above the bundle root, an
// absolute target, a loop or a tangle too long is refused. A target that
// ends at a missing entry, or goes on below a file, leads nowhere and is
// harmless.
void requireLinksInside(const std::map<std::string, Node>& nodes) {
    std::size_t steps = 0;
    for (const auto& [path, node] : nodes) {
        if (node.kind != 'l') continue;
        std::vector<std::string> folder = partsOf(path);
        folder.pop_back();
        if (node.target.empty() || node.target.front() == '/') {
            fail(Code::linkOutside, path + " leads out of the bundle");
        }
        // Pending parts, the next one last.
        std::vector<std::string> pending = partsOf(node.target);
        std::reverse(pending.begin(), pending.end());
        int hops = 0;
        while (!pending.empty()) {
            if (++steps > maximumResolutionSteps) {
                fail(Code::linkOutside, "the bundle's links are too tangled to follow");
            }
            const std::string part = std::move(pending.back());
            pending.pop_back();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (folder.empty()) fail(Code::linkOutside, path + " leads out of the bundle");
                folder.pop_back();
                continue;
            }
            folder.push_back(part);
            const auto found = nodes.find(joined(folder));
            if (found == nodes.end() || found->second.kind == 'f') break;
            if (found->second.kind == 'd') continue;
            folder.pop_back();
            if (++hops > maximumLinkHops) fail(Code::linkOutside, path + " is a loop of links");
            const std::string& next = found->second.target;
            if (next.empty() || next.front() == '/') {
                fail(Code::linkOutside, path + " leads out of the bundle");
            }
            const std::vector<std::string> parts = partsOf(next);
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
        }
    }
}

// Set-user-ID, set-group-ID and sticky bits have no place in a bundle: the
// manifest cannot carry them, and an executable that keeps one would run
// with another user's rights.
constexpr mode_t specialBits = S_ISUID | S_ISGID | S_ISVTX;

std::vector<std::string> listNames(int dirFd) {
    const int listFd = ::dup(dirFd);
    if (listFd < 0) PosixFiles::throwErrno("dup");
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        PosixFiles::throwErrno("fdopendir");
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw std::system_error(error, std::generic_category(), "readdir");
    std::sort(names.begin(), names.end());
    return names;
}

struct Walk {
    std::vector<std::pair<std::string, std::string>> lines;  // path, line
    std::map<std::string, Node> nodes;                       // path below the bundle root

    void add(const std::string& path, std::string line) {
        if (lines.size() >= BundleSignature::maximumEntries) {
            fail(Code::malformed, "the bundle holds too many entries");
        }
        lines.emplace_back(path, std::move(line));
    }

    void file(int dirFd, const std::string& name, const std::string& path, const struct stat& st) {
        // Never waits: a FIFO swapped in since the entry's status was read is refused, not read.
        const FileDescriptor fd = PosixFiles::openFileAt(dirFd, name);
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) PosixFiles::throwErrno("fstat");
        if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            fail(Code::changedEntry, path + " changed while it was read");
        }
        SHA256 hash;
        std::vector<char> buffer(256 * 1024);
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                PosixFiles::throwErrno("read");
            }
            if (got == 0) break;
            hash.update(buffer.data(), static_cast<std::size_t>(got));
            total += static_cast<std::uint64_t>(got);
        }
        add(path, "f " + modeOf(st) + " " + std::to_string(total) + " " + hash.finalizeHex() + " " +
                      encodePath(path));
    }

    void link(int dirFd, const std::string& name, const std::string& path) {
        std::string target(4096, '\0');
        const ssize_t size = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (size < 0) PosixFiles::throwErrno("readlinkat");
        if (static_cast<std::size_t>(size) >= target.size()) {
            fail(Code::linkOutside, path + " has an over-long target");
        }
        target.resize(static_cast<std::size_t>(size));
        add(path, "l " + encodePath(path) + " " + encodePath(target));
        nodes.emplace(path, Node{'l', std::move(target)});
    }

    // `folder` are the segments of `dirFd` below the bundle root.
    void directory(int dirFd, const std::vector<std::string>& folder, bool skipSignature) {
        for (const std::string& name : listNames(dirFd)) {
            if (skipSignature && name == BundleSignature::folderName) continue;
            std::string path;
            for (const auto& segment : folder) path += segment + "/";
            path += name;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                PosixFiles::throwErrno("fstatat");
            }
            if (!S_ISLNK(st.st_mode) && (st.st_mode & specialBits) != 0) {
                fail(Code::specialMode,
                     path + " carries a set-user-ID, set-group-ID or sticky bit");
            }
            if (S_ISREG(st.st_mode)) {
                file(dirFd, name, path, st);
                nodes.emplace(path, Node{'f', {}});
            } else if (S_ISLNK(st.st_mode)) {
                link(dirFd, name, path);
            } else if (S_ISDIR(st.st_mode)) {
                add(path, "d " + modeOf(st) + " " + encodePath(path));
                nodes.emplace(path, Node{'d', {}});
                FileDescriptor child = PosixFiles::openDirectoryAt(dirFd, name);
                std::vector<std::string> below = folder;
                below.push_back(name);
                directory(child.get(), below, false);
            } else {
                fail(Code::extraEntry, path + " is neither file, folder nor link");
            }
        }
    }
};

FileDescriptor openBundle(const std::filesystem::path& bundle) {
    FileDescriptor fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        fail(Code::malformed,
             "the bundle folder cannot be opened: " + std::string(std::strerror(errno)));
    return fd;
}

// Reads a regular file below `dirFd` (never a link) of at most `limit` bytes. Anything else
// under its name (a FIFO, a device, a folder) is refused without a wait or a read.
std::optional<std::string> readSmall(int dirFd, const char* name, std::size_t limit) {
    FileDescriptor fd;
    try {
        fd = PosixFiles::openFileAt(dirFd, name);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (error.code() == std::errc::invalid_argument ||
            error.code() == std::errc::is_a_directory) {
            fail(Code::malformed, std::string(name) + " is not a small regular file");
        }
        fail(Code::malformed, std::string(name) + " cannot be opened");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
        fail(Code::malformed, std::string(name) + " is not a small regular file");
    }
    // The size was checked above, but a file that grows while it is read must not get past it.
    std::string text = PosixFiles::readAll(fd.get(), limit);
    if (text.size() > limit)
        fail(Code::malformed, std::string(name) + " is not a small regular file");
    return text;
}

struct StoredSignature {
    std::string manifest;
    std::string signature;
    std::optional<std::string> certificate;
    PublicKey key{};
};

bool parseKey(std::string_view manifest, PublicKey& key) {
    if (manifest.substr(0, header.size()) != header) return false;
    std::string_view rest = manifest.substr(header.size());
    if (rest.substr(0, 4) != "key " || rest.size() < 4 + 64 + 1 || rest[4 + 64] != '\n')
        return false;
    // The key is written in lower case only, as the signing tool writes it.
    const std::string_view digits = rest.substr(4, 2 * key.size());
    if (!std::all_of(digits.begin(), digits.end(), Hex::isLowerDigit)) return false;
    const std::optional<std::vector<std::uint8_t>> decoded = Hex::decode(digits);
    if (!decoded || decoded->size() != key.size()) return false;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return true;
}

// Nothing when the bundle has no signature folder.
std::optional<StoredSignature> readStored(int bundleFd) {
    FileDescriptor contents(
        ::openat(bundleFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents) fail(Code::malformed, "the bundle has no Contents folder");
    const std::string folder(BundleSignature::folderName);
    struct stat st {};
    if (::fstatat(contents.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(Code::malformed, "the signature folder cannot be read");
    }
    if (!S_ISDIR(st.st_mode)) fail(Code::malformed, "the signature folder is not a folder");
    FileDescriptor signatureFd = PosixFiles::openDirectoryAt(contents.get(), folder);
    for (const auto& name : listNames(signatureFd.get())) {
        if (name != manifestName && name != signatureName && name != certificateName) {
            fail(Code::extraEntry,
                 "Contents/_CodeSignature/" + name + " is not part of a signature");
        }
    }
    StoredSignature stored;
    auto manifest = readSmall(signatureFd.get(), manifestName, maximumManifestBytes);
    auto signature = readSmall(signatureFd.get(), signatureName, 4096);
    if (!manifest || !signature) fail(Code::malformed, "the signature folder is incomplete");
    stored.manifest = std::move(*manifest);
    stored.signature = std::move(*signature);
    stored.certificate = readSmall(signatureFd.get(), certificateName, maximumCertificateBytes);
    if (!parseKey(stored.manifest, stored.key)) fail(Code::malformed, "the manifest has no key");
    return stored;
}

struct Certificate {
    PublicKey key{};
    std::string commonName;
};

std::optional<Certificate> readCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return std::nullopt;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x509 == nullptr) return std::nullopt;
    std::optional<Certificate> result;
    EVP_PKEY* pkey = X509_get0_pubkey(x509);
    Certificate certificate;
    std::size_t size = certificate.key.size();
    if (pkey != nullptr && EVP_PKEY_get_id(pkey) == EVP_PKEY_ED25519 &&
        EVP_PKEY_get_raw_public_key(pkey, certificate.key.data(), &size) == 1 &&
        size == certificate.key.size()) {
        char name[256] = {};
        const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(x509), NID_commonName,
                                                     name, sizeof name);
        if (length > 0) certificate.commonName.assign(name, static_cast<std::size_t>(length));
        result = certificate;
    }
    X509_free(x509);
    return result;
}

std::string manifestFrom(int bundleFd, const PublicKey& key) {
    // The bundle root holds Contents and nothing else.
    for (const auto& name : listNames(bundleFd)) {
        if (name != "Contents") fail(Code::extraEntry, name + " lies beside Contents");
    }
    struct stat st {};
    if (::fstatat(bundleFd, "Contents", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        fail(Code::malformed, "the bundle has no Contents folder");
    }
    if ((st.st_mode & specialBits) != 0) {
        fail(Code::specialMode, "Contents carries a set-user-ID, set-group-ID or sticky bit");
    }
    Walk walk;
    walk.add("Contents", "d " + modeOf(st) + " Contents");
    walk.nodes.emplace("Contents", Node{'d', {}});
    // The signature folder is not walked, but a link may still lead through it.
    walk.nodes.emplace("Contents/" + std::string(BundleSignature::folderName), Node{'d', {}});
    FileDescriptor contents = PosixFiles::openDirectoryAt(bundleFd, "Contents");
    walk.directory(contents.get(), {"Contents"}, true);
    requireLinksInside(walk.nodes);
    std::sort(walk.lines.begin(), walk.lines.end());
    std::string manifest(header);
    manifest += "key " + hexOf(key) + "\n";
    for (const auto& [path, line] : walk.lines) manifest += line + "\n";
    return manifest;
}

// The line's path field: the last one, or the one before a link's target.
std::string pathOfLine(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t blank = line.find(' ', start);
        fields.push_back(line.substr(
            start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    if (fields.empty()) return {};
    if (fields.front() == "l" && fields.size() >= 3) return std::string(fields[1]);
    return std::string(fields.back());
}

std::map<std::string, std::string> linesByPath(std::string_view manifest) {
    std::map<std::string, std::string> lines;
    std::size_t start = 0;
    while (start < manifest.size()) {
        const std::size_t end = manifest.find('\n', start);
        const std::string_view line = manifest.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.starts_with("d ") || line.starts_with("f ") || line.starts_with("l ")) {
            lines.emplace(pathOfLine(line), std::string(line));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Names the first difference between the signed manifest and the disk.
[[noreturn]] void failDifference(const std::string& signedManifest, const std::string& onDisk) {
    const auto expected = linesByPath(signedManifest);
    const auto actual = linesByPath(onDisk);
    for (const auto& [path, line] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) fail(Code::missingEntry, path + " is missing");
        if (found->second != line) fail(Code::changedEntry, path + " changed");
    }
    for (const auto& [path, line] : actual) {
        if (!expected.count(path)) fail(Code::extraEntry, path + " is not in the manifest");
    }
    fail(Code::malformed, "the manifest is not in its canonical form");
}

}  // namespace

BundleSignatureError::BundleSignatureError(Code code, std::string detail)
    : code(code),
      detail(std::move(detail)),
      message_("bundle signature refused: " + this->detail) {}

std::string BundleSignature::manifestOf(const std::filesystem::path& bundle, const PublicKey& key) {
    const FileDescriptor bundleFd = openBundle(bundle);
    return manifestFrom(bundleFd.get(), key);
}

void BundleSignature::sign(const std::filesystem::path& bundle, const SigningKey& key,
                           const std::optional<std::string>& certificatePEM) {
    const PublicKey publicKey = key.publicKey();
    if (certificatePEM) {
        const auto certificate = readCertificate(*certificatePEM);
        if (!certificate || certificate->key != publicKey) {
            fail(Code::certificateMismatch, "the certificate does not certify the signing key");
        }
    }
    const FileDescriptor bundleFd = openBundle(bundle);
    FileDescriptor contents = PosixFiles::openDirectoryAt(bundleFd.get(), "Contents");
    PosixFiles::removeTreeAt(contents.get(), std::string(folderName));
    const std::string manifest = manifestFrom(bundleFd.get(), publicKey);
    const std::string signature = key.sign(manifest);
    PosixFiles::makeDirectoryAt(contents.get(), std::string(folderName), 0755);
    const std::filesystem::path folder = bundle / "Contents" / folderName;
    AtomicFile::writePrivate(folder / manifestName, manifest, 0644);
    AtomicFile::writePrivate(folder / signatureName, signature, 0644);
    if (certificatePEM) AtomicFile::writePrivate(folder / certificateName, *certificatePEM, 0644);
}

DesignatedRequirement BundleSignature::verify(const std::filesystem::path& bundle) {
    const FileDescriptor bundleFd = openBundle(bundle);
    return verifyAt(bundleFd.get());
}

void BundleSignature::verify(const std::filesystem::path& bundle,
                             const DesignatedRequirement& requirement) {
    const FileDescriptor bundleFd = openBundle(bundle);
    verifyAt(bundleFd.get(), requirement);
}

DesignatedRequirement BundleSignature::verifyAt(int bundleFd) {
    try {
        const auto stored = readStored(bundleFd);
        if (!stored) fail(Code::notSigned, "the bundle is not signed");
        if (!verifyEd25519(stored->key, stored->manifest, stored->signature)) {
            fail(Code::badSignature, "the signature does not match the manifest");
        }
        if (stored->certificate) {
            const auto certificate = readCertificate(*stored->certificate);
            if (!certificate || certificate->key != stored->key) {
                fail(Code::certificateMismatch, "the certificate does not certify the signing key");
            }
        }
        const std::string onDisk = manifestFrom(bundleFd, stored->key);
        if (onDisk != stored->manifest) failDifference(stored->manifest, onDisk);
        const auto strings = readInfoPlistStringsAt(bundleFd);
        if (!strings || !strings->contains("CFBundleIdentifier")) {
            fail(Code::malformed, "the bundle has no identifier");
        }
        return {strings->at("CFBundleIdentifier"), stored->key};
    } catch (const std::system_error& error) {
        fail(Code::malformed, error.what());
    }
}

void BundleSignature::verifyAt(int bundleFd, const DesignatedRequirement& requirement) {
    const DesignatedRequirement actual = verifyAt(bundleFd);
    if (actual.publicKey != requirement.publicKey) fail(Code::keyMismatch, "signed by another key");
    if (actual.bundleIdentifier != requirement.bundleIdentifier) {
        fail(Code::identifierMismatch, "another bundle identifier");
    }
}

std::string BundleSignature::signingKind(const std::filesystem::path& bundle) {
    try {
        const FileDescriptor bundleFd = openBundle(bundle);
        const auto stored = readStored(bundleFd.get());
        if (!stored) return "unsigned";
        if (!verifyEd25519(stored->key, stored->manifest, stored->signature)) return "unknown";
        if (!stored->certificate) return "adhoc";
        const auto certificate = readCertificate(*stored->certificate);
        if (!certificate || certificate->key != stored->key) return "unknown";
        const std::string& name = certificate->commonName;
        if (name.starts_with("Apple") || name.starts_with("Developer ID") ||
            name.starts_with("Mac Developer")) {
            return "developer";
        }
        return "stable-local";
    } catch (const std::exception&) {
        return "unknown";
    }
}

}  // namespace tolvane::hostkit
