// The game choice: the picker's candidates and suggestion, the participant's pick, recording
// again with the delivered game, showing the recording and the games folder, and the reading
// of a failed recording start.

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "HostKit/Workspace/ProcessProbe.hpp"
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace {

constexpr std::string_view steamPrefix = "com.valvesoftware.steam";

}  // namespace

void FlowModel::refreshGames() {
    std::function<std::vector<GameCandidate>()> list = services_.listGames;
    if (!list) list = [] { return std::vector<GameCandidate>(); };
    std::weak_ptr<FlowModel*> weak = self_;
    std::shared_ptr<MainQueue> queue = services_.queue;
    services_.tasks->start([weak, queue, list = std::move(list)](std::stop_token) {
        std::vector<GameCandidate> found = list();
        queue->post([weak, found = std::move(found)]() mutable {
            const auto self = weak.lock();
            if (!self) return;
            FlowModel& model = **self;
            // The session read is the one in force when the answer arrives.
            const auto& session = model.flow_.session();
            if (session && session->steam) {
                std::erase_if(found, [](const GameCandidate& candidate) {
                    return candidate.bundleId.starts_with(steamPrefix);
                });
            }
            model.setCandidates(std::move(found));
        });
    });
}

std::optional<GameCandidate> FlowModel::suggestedGame() const {
    const auto& session = flow_.session();
    return GameCandidates::preselected(candidates_, session ? session->gameBundleId : std::nullopt);
}

void FlowModel::chooseGame(const GameCandidate& candidate) {
    GameChoice choice = GameChoice::from(candidate);
    const auto& session = flow_.session();
    if (!session || !session->steam) {
        send(flow_event::GameChosen{std::move(choice)});
        return;
    }
    // A Steam game is launched by Steam, not by us: the identity pins the very process the
    // participant picked, so a relaunch under the same pid is never recorded in its place.
    if (!services_.workspace) return;
    const auto app = services_.workspace->instance(candidate.processID);
    if (!app || app->bundleId != candidate.bundleId || !app->bundlePath) return;
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(*app->bundlePath, error);
    if (error) return;
    choice.identity = GameProcessIdentity{resolved.string(), app->launchDate};
    send(flow_event::GameChosen{std::move(choice)});
}

void FlowModel::continueRecording() {
    send(flow_event::ContinueRecording{});
    const auto& session = flow_.session();
    if (!session || !session->deliversGame() || !services_.delivery) return;
    const std::optional<RunningGame> game = services_.delivery->runningGame();
    if (!game) return;
    send(flow_event::GameStillRunning{
        GameChoice{game->pid, game->bundleId, flow_.session()->gameName, game->identity}});
}

void FlowModel::revealRecording() {
    const auto& summary = flow_.summary();
    if (!summary || summary->filePath.empty() || !services_.workspace) return;
    std::error_code error;
    if (!std::filesystem::exists(summary->filePath, error)) return;
    services_.workspace->reveal(summary->filePath);
}

void FlowModel::revealGames() {
    if (!services_.workspace) return;
    const std::string bundleId(services_.isDev ? BuildMetadata::devBundleId
                                               : BuildMetadata::releaseBundleId);
    const MacPaths paths(bundleId, services_.applicationSupport);
    std::error_code error;
    const std::filesystem::path games = paths.games();
    services_.workspace->openFolder(std::filesystem::is_directory(games, error) ? games
                                                                                : paths.base);
}

StartFailure FlowModel::classify(std::exception_ptr error, std::int32_t pid) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const MacRecordingSession::SessionError& session) {
        if (session == MacRecordingSession::SessionError::notEnoughSpace)
            return StartFailure::notEnoughSpace;
    } catch (...) {
        // Any other failure is classified below.
    }
    if (!ProcessProbe::exists(pid)) return StartFailure::gameGone;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CaptureError& capture) {
        if (capture.code() == CaptureError::Code::appNotFound ||
            capture.code() == CaptureError::Code::staleSelection)
            return StartFailure::gameGone;
    } catch (...) {
        // Any other failure says nothing about the game.
    }
    return StartFailure::other;
}

}  // namespace tolvane
