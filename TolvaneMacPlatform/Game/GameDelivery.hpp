#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Game/GameDeliveryInfo.hpp"
#include "TolvaneMacCore/Game/GameFailure.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"

namespace tolvane {

// The step of game delivery in which an error happened; it decides only how an unsafe path is
// read (a bad archive while installing, a change after verification later).
enum class GameFailurePhase { install, launch, release };

// Any error of a game step as the flow's game failure.
GameFailure gameFailure(const std::exception_ptr& error, GameFailurePhase during);

// How game delivery hands a failure to the flow. Thrown by value.
struct GameFailureError final : std::exception {
    explicit GameFailureError(GameFailure failure)
        : failure(std::move(failure)), text_(this->failure.description()) {}
    const char* what() const noexcept override { return text_.c_str(); }
    friend bool operator==(const GameFailureError& a, const GameFailureError& b) {
        return a.failure == b.failure;
    }

    GameFailure failure;

private:
    std::string text_;
};

// The platform's grant of one game package.
struct GameGrant {
    MacGamePackage package;
    std::string participationId;
    std::optional<std::string> recordingContextId;

    bool sameScope(const GameGrant& other) const;
    bool matches(const GameScope& scope, std::string_view sha256) const;
    friend bool operator==(const GameGrant&, const GameGrant&) = default;
};

// What game delivery asks of the platform client. Both calls block and may throw.
class GamePackageSource {
public:
    virtual ~GamePackageSource() = default;
    // None: no private package is offered to this participant now.
    virtual std::optional<GameGrant> currentGrant() = 0;
    // Returning means the platform accepted the installation.
    virtual void reportInstalled() = 0;
};

// The one object through which the flow installs, launches and releases the private game of the
// current participation. It owns at most one prepared copy, remembers what it was made for, and
// removes it with one shared background removal. Its lock is never held while waiting. Every
// failure leaves as GameFailureError.
class GameDelivery final {
public:
    struct Outcome {
        // The platform error of a failed installed-report; none when it succeeded or was not
        // needed.
        std::optional<PlatformError> reportError;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    GameDelivery(std::shared_ptr<MacGameInstaller> installer,
                 std::shared_ptr<GamePackageSource> source);
    ~GameDelivery();
    GameDelivery(const GameDelivery&) = delete;
    GameDelivery& operator=(const GameDelivery&) = delete;

    bool isActive() const;
    bool hasCopy() const;
    std::optional<GameStore::SweepResult> sweepStale();

    Outcome install(const GameDeliveryInfo& expected, const GameScope& scope,
                    const MacGameInstaller::Progress& progress,
                    const MacGameInstaller::OnRetry& onRetry, const MacGameInstaller::Delay& delay,
                    std::stop_token stop = {});
    RunningGame launch(const GameScope& scope);
    void release();
    std::optional<RunningGame> runningGame();

    const std::shared_ptr<MacGameInstaller> installer;
    const std::shared_ptr<GamePackageSource> source;

    // How long a removal waits for a game that is still being opened.
    static constexpr double deferredReleaseLimitSeconds = 60;

private:
    struct PreparedFor {
        GameScope scope;
        std::string sha256;
    };

    std::optional<PlatformError> report();
    void finishCleanup(const std::shared_ptr<PreparedGame>& copy, bool deleted);  // under lock_
    void removeCopy(const std::shared_ptr<PreparedGame>& copy);  // the removal's work

    mutable std::mutex lock_;
    std::shared_ptr<PreparedGame> prepared_;
    std::optional<PreparedFor> preparedFor_;
    bool reportPending_ = false;
    bool installing_ = false;
    std::optional<std::shared_future<void>> cleanup_;
    std::jthread cleanupThread_;
};

}  // namespace tolvane
