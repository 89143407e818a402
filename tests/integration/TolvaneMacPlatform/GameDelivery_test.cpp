// The private game road against the loopback platform: the archive is granted, downloaded over
// the verified download, unpacked, checked, installed, launched with the system launcher,
// released and removed; storage faults are refused and retried as the retry policy says.

#include "TolvaneMacPlatform/Game/GameDelivery.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "HostKit/Bundle/InfoPlistStrings.hpp"
#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Dispatch/Sleeper.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCapture/CaptureSources.hpp"
#include "TolvaneMacCapture/CaptureTargetResolver.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"
#include "tests/TolvaneMacPlatform/GameStoreCopies.hpp"
#include "tests/TolvaneMacPlatform/GameTestBundles.hpp"
#include "tests/support/KeyedPropertyList.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Kind = GameFailure::Kind;

const DownloadUrlPolicy devPolicy{true, false, std::nullopt};
const GameScope scope{"participation-1", std::string("context-1")};

// The platform's grant as the loopback platform serves it.
class LocalGrantSource final : public GamePackageSource {
public:
    explicit LocalGrantSource(std::string baseURL) : baseURL_(std::move(baseURL)) {}

    std::optional<GameGrant> currentGrant() override {
        HttpRequest request;
        request.url = baseURL_ + "/api/app/v1/test/game-grant";
        const HttpResponse response = http_->perform(request);
        const auto delivery = JSONValue::parse(response.body)["delivery"];
        const auto package =
            MacGamePackage::parse(delivery ? delivery->objectValue() : std::nullopt,
                                  [](std::string_view text) { return devPolicy.validate(text); });
        if (!package) return std::nullopt;
        return GameGrant{*package, scope.participationId, scope.recordingContextId};
    }
    void reportInstalled() override { ++reports; }

    int reports = 0;

private:
    std::string baseURL_;
    std::shared_ptr<HttpSession> http_ = HttpSession::make();
};

class GameDeliveryRoad : public ::testing::Test {
protected:
    void SetUp() override {
        // ctest runs each case in its own process, side by side: one bundle identifier per case
        // keeps one case's running game from counting as "already running" in another.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        game_.identifier += "." + name;
        if (name == "TheLaunchedTestGameShowsItsWindow") {
            std::ifstream program(TOLVANE_TESTGAME_BIN, std::ios::binary);
            game_.program.assign(std::istreambuf_iterator<char>(program), {});
        }
        archive_ = test::gameArchive(game_);
        control("POST",
                "/_control/games?executable=Tiny%20Game.app&unpackedBytes=" +
                    std::to_string(test::unpackedSize(game_)),
                archive_);
        store_ = std::make_shared<GameStore>(sandbox_.path(), std::nullopt);
        MacGameInstaller::Parts parts;
        parts.store = store_;
        parts.policy = devPolicy;
        // The stall watchdog reads the test's clock, so the 60 s limit passes only when a test
        // moves that clock: a busy machine never stalls a healthy download.
        parts.downloader = std::make_shared<MacGameDownloader>(
            devPolicy, stallLimit, VerifiedDownload::wallClockMs, nullptr, [ahead = ahead_] {
                return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead->load());
            });
        parts.launcher = launcher_;
        parts.terminateGraceSeconds = 5;
        installer_ = std::make_shared<MacGameInstaller>(parts);
        source_ = std::make_shared<LocalGrantSource>(platform_.baseURL());
        delivery_ = std::make_unique<GameDelivery>(installer_, source_);
    }

    std::string control(const std::string& method, const std::string& path,
                        const std::string& body = {}) const {
        HttpRequest request;
        request.method = method;
        request.url = platform_.baseURL() + path;
        if (method != "GET") request.body = body;
        const HttpResponse response = http_->perform(request);
        EXPECT_EQ(response.status, 200) << path;
        return response.body;
    }
    void script(const std::string& json) const { control("POST", "/_control/games/script", json); }
    JSONValue gamesState() const { return JSONValue::parse(platform_.state("games")); }

    std::size_t copies() const { return test::copiesIn(*store_); }

    // Until it is stopped, moves the watchdog's clock one stall limit ahead every 10 ms: a
    // download that receives nothing more is reported stalled at the watchdog's next tick (1 s
    // at most) instead of after the limit.
    std::jthread pushClock() {
        return std::jthread([ahead = ahead_](std::stop_token stop) {
            while (!stop.stop_requested()) {
                ahead->fetch_add(static_cast<std::int64_t>(stallLimit * 1000));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

    // Retries wait through the injected sleeper, which records the waits and returns at once.
    // A retry notice first stops `pusher`, so the next attempt runs on a still clock.
    GameDelivery::Outcome install(std::vector<GameRetryNotice>* notices = nullptr,
                                  std::jthread* pusher = nullptr) {
        const GameDeliveryInfo expected{game_.app, static_cast<std::int64_t>(archive_.size()),
                                        test::unpackedSize(game_),
                                        Hex::lower(SHA256::digest(archive_))};
        return delivery_->install(
            expected, scope, nullptr,
            [notices, pusher](const GameRetryNotice& notice) {
                if (pusher && pusher->joinable()) {
                    pusher->request_stop();
                    pusher->join();
                }
                if (notices) notices->push_back(notice);
            },
            MacGameInstaller::delayWith(sleeper_, {}));
    }

    static constexpr double stallLimit = 60;
    std::shared_ptr<std::atomic<std::int64_t>> ahead_ =
        std::make_shared<std::atomic<std::int64_t>>(0);  // ms
    FakeSleeper sleeper_;
    test::LocalPlatformProcess platform_;
    std::shared_ptr<HttpSession> http_ = HttpSession::make();
    test::Sandbox sandbox_;
    test::TestGame game_;
    std::string archive_;
    std::shared_ptr<GameStore> store_;
    std::shared_ptr<LaunchServicesLauncher> launcher_ = std::make_shared<LaunchServicesLauncher>();
    std::shared_ptr<MacGameInstaller> installer_;
    std::shared_ptr<LocalGrantSource> source_;
    std::unique_ptr<GameDelivery> delivery_;
};

TEST_F(GameDeliveryRoad, InstallsLaunchesReleasesAndRemovesTheGame) {
    EXPECT_EQ(install(), GameDelivery::Outcome{});
    EXPECT_EQ(source_->reports, 1);
    EXPECT_EQ(copies(), 1u);
    const auto downloads = platform_.requestsTo("/storage/varirode/versions/macos/" +
                                                Hex::lower(SHA256::digest(archive_)) + ".zip");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(downloads[0].header("Cookie"), std::nullopt);

    const RunningGame running = delivery_->launch(scope);
    EXPECT_EQ(::kill(running.pid, 0), 0) << "the game process runs";
    const auto listed = launcher_->runningApplications(game_.identifier);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, running.pid);
    EXPECT_EQ(delivery_->runningGame(), running);
    ASSERT_TRUE(running.identity);
    EXPECT_EQ(fs::path(running.identity->bundlePath).filename(), game_.app);

    delivery_->release();
    EXPECT_TRUE(launcher_->runningApplications(game_.identifier).empty());
    EXPECT_FALSE(delivery_->isActive());
    EXPECT_EQ(copies(), 0u);
}

// The sibling test game delivered like any private build: once launched, its window is the
// capture target.
TEST_F(GameDeliveryRoad, TheLaunchedTestGameShowsItsWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X display of scripts/rig.sh";
    ASSERT_EQ(install(), GameDelivery::Outcome{});
    const RunningGame running = delivery_->launch(scope);
    std::vector<WindowCandidate> windows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (windows.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        windows = WindowServer::windows(running.pid);
    }
    ASSERT_EQ(windows.size(), 1u) << "the game shows one window";
    EXPECT_EQ(windows[0].layer, 0);
    EXPECT_EQ(windows[0].frame.width, 640);
    EXPECT_EQ(windows[0].frame.height, 480);

    const ResolvedTarget target =
        CaptureTargetResolver::resolve(running.pid, game_.identifier, running.identity, 10);
    EXPECT_EQ(target.framing.windowID, windows[0].windowID);
    EXPECT_EQ(target.pid, running.pid);

    delivery_->release();
    EXPECT_TRUE(WindowServer::windows(running.pid).empty());
}

// Every Info.plist a game brings is settled in a moment: refused at the install as an invalid
// archive, or installed, launched and found among the running applications. libplist decoded
// the references of one string or key in time growing with the square of their number (800,000
// in one string held the install 41 s and the launch, which inspects the package again, as
// long), and a list over 1 MiB installed and then never launched nor was found running, read
// there with a smaller cap than at the install. Its dictionaries' keys were filed in a table of
// 4,096 chains and a key given twice replaced by walking all the keys: 124,000 keys in one chain
// held the install, the launch and the release 1,576 s, and 62,000 keys with the last given
// 62,000 times more 3,104 s. Each row's times go to the log.
TEST_F(GameDeliveryRoad, AnInfoPlistIsRefusedAtTheInstallOrInstallsLaunchesAndIsFoundRunning) {
    const auto repeated = [](const std::string& text, std::size_t times) {
        std::string out;
        out.reserve(text.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += text;
        return out;
    };
    const auto listWith = [&](const std::string& entries) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>" +
               game_.identifier + "</string><key>CFBundleExecutable</key><string>" +
               game_.executable + "</string>" + entries + "</dict></plist>\n";
    };
    const auto notes = [&](const std::string& text) {
        return listWith("<key>Notes</key><string>" + text + "</string>");
    };
    std::string manyStrings;
    for (int i = 0; i < 800; ++i) {
        manyStrings += "<key>Note" + std::to_string(i) + "</key><string>" +
                       repeated("&amp;", 1'000) + "</string>";
    }
    struct Row {
        std::string label;
        std::string plist;
        bool installs;
        // The list's own when it does not name the case's game.
        std::optional<std::string> identifier = std::nullopt;
    };
    const std::map<std::string, std::string> strings{{"CFBundleIdentifier", game_.identifier},
                                                     {"CFBundleExecutable", game_.executable}};
    const auto fixture = [](const std::string& name) {
        return test::Sandbox::read(std::string(TOLVANE_FIXTURES_DIR) + "/info-plist/" + name);
    };
    struct Shape {
        std::string label;
        std::vector<std::string> keys;
        bool distinct;
    };
    const std::vector<Shape> shapes{
        {"124,000 keys in one chain", test::collidingKeys(124'000), true},
        {"40,000 keys in one chain", test::collidingKeys(40'000), true},
        {"62,000 keys and the last 62,000 times more",
         test::withLastRepeated(test::plainKeys(62'000), 62'000), false},
        {"20,000 keys and the last 20,000 times more",
         test::withLastRepeated(test::plainKeys(20'000), 20'000), false},
    };
    std::vector<Row> keyed;
    for (const Shape& shape : shapes) {
        keyed.push_back(
            {shape.label, test::keyedPropertyList(strings, shape.keys, false, false), false});
        keyed.push_back({shape.label + ", nested",
                         test::keyedPropertyList(strings, shape.keys, true, false), false});
        // The binary reader only appends keys: in time with their number, but a key given
        // twice is still refused.
        keyed.push_back({shape.label + ", binary",
                         test::keyedPropertyList(strings, shape.keys, false, true),
                         shape.distinct});
    }
    keyed.push_back({"124,000 plain keys",
                     test::keyedPropertyList(strings, test::plainKeys(124'000), false, false),
                     true});
    // A game's list as python's plistlib writes it: 310 keys, document and URL types.
    const std::string plistlibGame = "com.example.tinygame.plistlib";
    keyed.push_back(
        {"310 keys by plistlib", fixture("plistlib-310-keys.plist"), true, plistlibGame});
    keyed.push_back(
        {"310 keys by plistlib, binary", fixture("plistlib-310-keys.bplist"), true, plistlibGame});
    std::vector<Row> rows{
        {"800,000 &amp; in one string", notes(repeated("&amp;", 800'000)), false},
        {"800,000 &amp; in one key",
         listWith("<key>" + repeated("&amp;", 800'000) +
                  "</key>"
                  "<string>x</string>"),
         false},
        {"800,000 &#65; in one string", notes(repeated("&#65;", 800'000)), false},
        {"200,000 &amp; in one string of 1 MB", notes(repeated("&amp;", 200'000)), false},
        {"800 strings of 1,000 &amp; each", listWith(manyStrings), true},
        {"a list of 1.1 MB", notes(std::string(1'100'000, 'a')), true},
    };
    rows.insert(rows.end(), keyed.begin(), keyed.end());
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::time_point since) {
        return std::chrono::duration<double>(Clock::now() - since).count();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_LE(row.plist.size(), hostkit::maxGameInfoPlistBytes);
        game_.plist = row.plist;
        archive_ = test::gameArchive(game_);
        control("POST",
                "/_control/games?executable=Tiny%20Game.app&unpackedBytes=" +
                    std::to_string(test::unpackedSize(game_)),
                archive_);
        const Clock::time_point start = Clock::now();
        if (!row.installs) {
            try {
                install();
                ADD_FAILURE() << "installed";
                delivery_->release();
            } catch (const GameFailureError& error) {
                EXPECT_EQ(error.failure, GameFailure::of(Kind::archiveInvalid));
            }
            std::printf("%s (%zu bytes): refused in %.3f s\n", row.label.c_str(), row.plist.size(),
                        seconds(start));
            EXPECT_EQ(copies(), 0u);
            continue;
        }
        ASSERT_EQ(install(), GameDelivery::Outcome{});
        const double installed = seconds(start);
        const std::string identifier = row.identifier.value_or(game_.identifier);
        Clock::time_point step = Clock::now();
        double launched = 0;
        double found = 0;
        try {
            const RunningGame running = delivery_->launch(scope);
            launched = seconds(step);
            step = Clock::now();
            const auto listed = launcher_->runningApplications(identifier);
            found = seconds(step);
            EXPECT_EQ(listed.size(), 1u) << "the running game is not found";
            if (!listed.empty()) {
                EXPECT_EQ(listed[0].pid, running.pid);
            }
        } catch (const GameFailureError& error) {
            ADD_FAILURE() << "not launched: " << error.failure.description();
        }
        std::printf("%s (%zu bytes): installed in %.3f s, launched in %.3f s, found in %.3f s\n",
                    row.label.c_str(), row.plist.size(), installed, launched, found);
        delivery_->release();
        EXPECT_TRUE(launcher_->runningApplications(identifier).empty());
        EXPECT_EQ(copies(), 0u);
    }
}

TEST_F(GameDeliveryRoad, StorageFaultsAreRefusedAndRetriedByThePolicy) {
    struct Row {
        std::string mode;
        GameError attempt;  // what one attempt against that fault ends with
        bool retried;
    };
    const std::vector<Row> rows = {
        {"stall", GameError(GameErrorCode::downloadFailed, "the download stalled"), true},
        {"short", GameError(GameErrorCode::downloadFailed, "the connection failed"), true},
        {"forbidden",
         GameError(GameErrorCode::downloadFailed, "the storage refused the download", 403), true},
        {"wrong_hash",
         GameError(GameErrorCode::checksumFailed,
                   "the download does not match its published checksum"),
         false},
        {"redirect",
         GameError(GameErrorCode::downloadFailed, "the storage tried to redirect, which is refused",
                   302),
         false},
    };
    for (const Row& row : rows) {
        // One attempt: the exact error.
        script("{\"downloads\": [\"" + row.mode + "\"]}");
        std::optional<GameError> failure;
        try {
            const std::jthread pusher = row.mode == "stall" ? pushClock() : std::jthread();
            installer_->prepare(source_->currentGrant()->package, nullptr);
        } catch (const GameError& error) {
            failure = error;
        }
        EXPECT_EQ(failure, row.attempt) << row.mode;
        EXPECT_EQ(copies(), 0u) << row.mode;

        // Through the delivery: retried (then installed) only when the policy says so.
        script("{\"downloads\": [\"" + row.mode + "\", \"ok\"]}");
        std::vector<GameRetryNotice> notices;
        const std::size_t sleepsBefore = sleeper_.sleeps().size();
        if (row.retried) {
            std::jthread pusher = row.mode == "stall" ? pushClock() : std::jthread();
            EXPECT_EQ(install(&notices, &pusher), GameDelivery::Outcome{}) << row.mode;
            EXPECT_EQ(notices, (std::vector<GameRetryNotice>{{1, 3, 10, false}})) << row.mode;
            ASSERT_EQ(sleeper_.sleeps().size(), sleepsBefore + 1) << row.mode;
            EXPECT_EQ(sleeper_.sleeps().back(), std::chrono::seconds(10)) << row.mode;
            delivery_->release();
        } else {
            GameFailure expected = GameFailure::of(row.attempt.code == GameErrorCode::checksumFailed
                                                       ? Kind::checksumFailed
                                                       : Kind::downloadFailed);
            try {
                install(&notices);
                ADD_FAILURE() << row.mode << " installed";
            } catch (const GameFailureError& error) {
                EXPECT_EQ(error.failure, expected) << row.mode;
            }
            EXPECT_TRUE(notices.empty()) << row.mode;
            EXPECT_EQ(sleeper_.sleeps().size(), sleepsBefore) << row.mode;
        }
        EXPECT_EQ(copies(), 0u) << row.mode;
    }
}

TEST_F(GameDeliveryRoad, AnExpiredGrantIsRefreshedOnce) {
    script(R"({"grantExpiresInMs": [-1000, 600000]})");
    std::vector<GameRetryNotice> notices;
    EXPECT_EQ(install(&notices), GameDelivery::Outcome{});
    EXPECT_EQ(notices, (std::vector<GameRetryNotice>{{1, 3, 10, true}}));
    const JSONValue state = gamesState();
    EXPECT_EQ(state["grants"]->int64Value(), 2);           // the first grant and one refresh
    EXPECT_EQ(state["served"]->arrayValue()->size(), 1u);  // the expired link was never fetched
    delivery_->release();
}

TEST_F(GameDeliveryRoad, ABundleWhoseLaunchFileChangedIsRefusedAtLaunch) {
    install();
    for (const auto& entry : fs::recursive_directory_iterator(store_->rootPath())) {
        if (entry.path().filename() == game_.executable && entry.is_regular_file()) {
            std::string program = game_.program;
            program.back() = '\x90';  // same size, other bytes
            sandbox_.write(fs::relative(entry.path(), sandbox_.path()), program);
        }
    }
    try {
        delivery_->launch(scope);
        ADD_FAILURE() << "the changed game was launched";
    } catch (const GameFailureError& error) {
        EXPECT_EQ(error.failure, GameFailure::of(Kind::changedAfterVerification));
    }
    EXPECT_TRUE(launcher_->runningApplications(game_.identifier).empty());
    delivery_->release();
    EXPECT_EQ(copies(), 0u);
}

}  // namespace
}  // namespace tolvane
