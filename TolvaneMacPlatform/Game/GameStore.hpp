#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "HostKit/Dispatch/Sleeper.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"

namespace tolvane {

// The private folder where game copies are built, kept while in use and removed. A copy is
// built in a staging folder "<copy>.part", published by an exclusive rename to "<copy>", and
// removed by a walk that never follows a link or crosses a mount point. A ".owner" marker proves
// a folder is ours; an exclusive flock on its ".lease" proves its owner lives. Every operation
// blocks, works through descriptors below the root and throws GameError (status 0).
class GameStore final {
public:
    struct FileIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    };

    // One staging folder and its lease; destroying it closes the folder and then the lease,
    // which gives the folder up to the next sweep.
    class Staging final {
    public:
        Staging(std::string id, int leaseFD, int directoryFD, FileIdentity identity)
            : id(std::move(id)), leaseFD(leaseFD), directoryFD(directoryFD), identity(identity) {}
        ~Staging();
        Staging(const Staging&) = delete;
        Staging& operator=(const Staging&) = delete;

        int directory() const { return directoryFD; }

        const std::string id;  // the copy name, without ".part"
        const int leaseFD;
        int directoryFD;
        const FileIdentity identity;
    };

    struct SweepResult {
        int removed = 0;
        int failed = 0;
        friend bool operator==(const SweepResult&, const SweepResult&) = default;
    };

    static constexpr std::string_view marker = "tolvane-private-game-v1";

    // Touches no file. The support folder defaults to MacPaths::applicationSupport(); the
    // store's folder is MacPaths': "Varirode" for the release bundle identifier, else
    // "VarirodeDev".
    GameStore(std::optional<std::filesystem::path> supportDirectory,
              std::optional<std::string> bundleId);

    const std::filesystem::path supportDirectory;
    const MacPaths paths;
    const std::string folder;
    // How the store waits between removal attempts; default: real waits.
    std::shared_ptr<Sleeper> sleeper;

    // support/Tolvane/<folder>/Games
    std::filesystem::path rootPath() const;

    // Opens (creating) the root, runs `body` with its descriptor and closes it afterwards.
    template <typename F>
    auto withRoot(F&& body) const {
        const int root = openRoot();
        struct Closer {
            int fd;
            ~Closer() { closeDescriptor(fd); }
        } closer{root};
        return body(root);
    }

    std::shared_ptr<Staging> createStaging();
    void publish(const Staging& staging);
    // Removes "<id>.part" (staging) or "<id>"; with `expected`, the top folder must still be that
    // folder. Up to five attempts with 0.25, 0.5, 1 and 2 s between them.
    void deleteCopy(const std::string& id, bool staging,
                    const std::optional<FileIdentity>& expected);
    // Removes every marked copy whose lease nobody holds.
    SweepResult sweepStale();

    static bool isCopyName(std::string_view name);
    // The safe recursive removal.
    static void removeTree(int parentFD, const std::string& name,
                           const std::optional<FileIdentity>& expected,
                           std::optional<std::uint64_t> rootDevice);
    static bool hasMarker(int folderFD);
    static int openLease(int folderFD);

private:
    static void closeDescriptor(int fd);
    int openRoot() const;
    void markRoot(int rootFD) const;
};

}  // namespace tolvane
