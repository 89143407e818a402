#pragma once

// Game bundles and archives for the delivery tests, built from a few lines: a tiny runnable
// x86-64 ELF, Mach-O headers and fat tables, Info.plist texts, and the game archive itself.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/TolvaneMacPlatform/ZipTestArchive.hpp"

namespace tolvane::test {

inline void putLE32(std::string& out, std::uint32_t v) { putLE(out, v, 4); }
inline void putBE32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}
inline void putBE64(std::string& out, std::uint64_t v) {
    putBE32(out, static_cast<std::uint32_t>(v >> 32));
    putBE32(out, static_cast<std::uint32_t>(v));
}

// A static ELF64 x86-64 executable of 129 bytes that waits in pause() forever (SIGTERM ends it).
inline std::string tinyElf(std::uint16_t machine = 62) {
    std::string out(
        "\x7f"
        "ELF",
        4);
    out += std::string("\x02\x01\x01", 3);
    out += std::string(9, '\0');
    putLE(out, 2, 2);         // ET_EXEC
    putLE(out, machine, 2);   // EM_X86_64
    putLE(out, 1, 4);         // version
    putLE(out, 0x400078, 8);  // entry: the code right after the headers
    putLE(out, 64, 8);        // program headers at 64
    putLE(out, 0, 8);         // no section headers
    putLE(out, 0, 4);
    putLE(out, 64, 2);
    putLE(out, 56, 2);
    putLE(out, 1, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 2);
    // PT_LOAD of the whole file, readable and executable.
    putLE(out, 1, 4);
    putLE(out, 5, 4);
    putLE(out, 0, 8);
    putLE(out, 0x400000, 8);
    putLE(out, 0x400000, 8);
    putLE(out, 129, 8);
    putLE(out, 129, 8);
    putLE(out, 0x1000, 8);
    // mov eax, 34 (pause); syscall; jmp back to the mov
    out += std::string("\xb8\x22\x00\x00\x00\x0f\x05\xeb\xf7", 9);
    return out;
}

constexpr std::uint32_t cpuX86 = 0x01000007;
constexpr std::uint32_t cpuArm = 0x0100000C;

// A 64-bit Mach-O header (32 bytes) followed by `commandBytes` of load commands.
inline std::string machO(std::uint32_t cpu, std::uint32_t fileType = 2, std::uint32_t commands = 1,
                         std::uint32_t commandBytes = 32) {
    std::string out;
    putLE32(out, 0xFEEDFACF);
    putLE32(out, cpu);
    putLE32(out, 3);
    putLE32(out, fileType);
    putLE32(out, commands);
    putLE32(out, commandBytes);
    putLE32(out, 0);
    putLE32(out, 0);
    out += std::string(commandBytes, '\0');
    return out;
}

struct FatSlice {
    std::uint32_t cpu = cpuX86;
    std::string bytes;                         // placed at `offset`
    std::optional<std::uint64_t> offset = {};  // default: after the table, 4 KiB aligned
    std::optional<std::uint64_t> size = {};    // default: bytes.size()
};

// A universal file: the fat table (32-bit or 64-bit entries), then the slices.
inline std::string fatFile(const std::vector<FatSlice>& slices, bool wide = false,
                           std::optional<std::uint32_t> count = std::nullopt) {
    std::string out;
    putBE32(out, wide ? 0xCAFEBABF : 0xCAFEBABE);
    putBE32(out, count.value_or(static_cast<std::uint32_t>(slices.size())));
    std::uint64_t next = 4096;
    std::vector<std::uint64_t> offsets;
    for (const FatSlice& slice : slices) {
        const std::uint64_t offset = slice.offset.value_or(next);
        offsets.push_back(offset);
        next = std::max(next, ((offset + slice.bytes.size() + 4095) / 4096) * 4096);
        const std::uint64_t size = slice.size.value_or(slice.bytes.size());
        putBE32(out, slice.cpu);
        putBE32(out, 3);
        if (wide) {
            putBE64(out, offset);
            putBE64(out, size);
            putBE32(out, 12);
            putBE32(out, 0);
        } else {
            putBE32(out, static_cast<std::uint32_t>(offset));
            putBE32(out, static_cast<std::uint32_t>(size));
            putBE32(out, 12);
        }
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (out.size() < offsets[i]) out.resize(offsets[i], '\0');
        out.replace(offsets[i], slices[i].bytes.size(), slices[i].bytes);
    }
    return out;
}

inline std::string infoPlist(
    const std::string& identifier, const std::string& executable,
    const std::string& extra = "<key>CFBundlePackageType</key><string>APPL</string>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string>" + extra + "</dict></plist>";
}

struct TestGame {
    std::string app = "Tiny Game.app";
    std::string identifier = "com.example.tinygame";
    std::string executable = "Tiny Game";
    std::string program = tinyElf();
    std::string resources = "pattern";  // one non-launch file
    std::string plist;                  // the Info.plist; empty: infoPlist(identifier, executable)
};

inline std::string infoPlistOf(const TestGame& game) {
    return game.plist.empty() ? infoPlist(game.identifier, game.executable) : game.plist;
}

// The game archive: "<app>/Contents/Info.plist", "<app>/Contents/MacOS/<executable>" (0755) and
// "<app>/Contents/Resources/pattern.txt".
inline std::string gameArchive(const TestGame& game = {}) {
    std::vector<ZipTestEntry> entries;
    ZipTestEntry plist;
    plist.name = game.app + "/Contents/Info.plist";
    plist.data = infoPlistOf(game);
    plist.deflate = true;
    entries.push_back(plist);
    ZipTestEntry program;
    program.name = game.app + "/Contents/MacOS/" + game.executable;
    program.data = game.program;
    program.mode = 0100755;
    entries.push_back(program);
    ZipTestEntry resource;
    resource.name = game.app + "/Contents/Resources/pattern.txt";
    resource.data = game.resources;
    entries.push_back(resource);
    return buildZip(entries).bytes;
}

inline std::int64_t unpackedSize(const TestGame& game = {}) {
    return static_cast<std::int64_t>(infoPlistOf(game).size() + game.program.size() +
                                     game.resources.size());
}

// The same bundle written straight into `folder` (the unpacked "game" folder).
inline void writeBundle(const std::filesystem::path& folder, const TestGame& game = {}) {
    namespace fs = std::filesystem;
    const fs::path contents = folder / game.app / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    const auto put = [](const fs::path& file, const std::string& bytes) {
        FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    };
    put(contents / "Info.plist", infoPlistOf(game));
    put(contents / "MacOS" / game.executable, game.program);
    ::chmod((contents / "MacOS" / game.executable).c_str(), 0755);
    put(contents / "Resources" / "pattern.txt", game.resources);
}

}  // namespace tolvane::test
