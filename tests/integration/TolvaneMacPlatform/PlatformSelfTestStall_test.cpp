#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Net/HttpSession.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacPlatform/Game/GameDelivery.hpp"
#include "TolvaneMacPlatform/Game/GameStore.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"
#include "TolvaneMacPlatform/Game/MacGameInstaller.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneMacPlatform/Platform/PlatformSelfTest.hpp"
#include "tests/support/LocalPlatformProcess.hpp"
#include "tests/support/Sandbox.hpp"

// The headless self-test against a platform that stops answering in the
// middle of the run: the stalled step fails within the client's idle limit
// instead of holding the run for the minute a real client allows.

#if !defined(TOLVANE_TESTGAME_ZIP)
#error "the application's CMake file supplies the test game archive"
#endif

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The platform client's transport with a shorter idle limit: every request
// gives up after `limit` without a byte moving, whatever the client asks for.
class IdleLimitedSession final : public HttpSession {
public:
    IdleLimitedSession(std::shared_ptr<HttpSession> inner, std::chrono::milliseconds limit)
        : inner_(std::move(inner)), limit_(limit) {}

    HttpResponse perform(const HttpRequest& request, std::stop_token stop) const override {
        HttpRequest limited = request;
        limited.idleTimeout = std::min(request.idleTimeout.value_or(limit_), limit_);
        return inner_->perform(limited, std::move(stop));
    }

private:
    std::shared_ptr<HttpSession> inner_;
    std::chrono::milliseconds limit_;
};

TEST(PlatformSelfTestStall, StalledPlatformEndsTheStepWithinTheIdleLimit) {
    constexpr auto idleLimit = 2'000ms;
    // Each stalled reply is held for 60 s, thirty times the limit and as
    // long as the client's own default.
    constexpr std::int64_t stallMs = 60'000;

    const test::Sandbox sandbox;
    test::LocalPlatformProcess server;
    // Publishes the test game and loads the self-test codes afresh (a
    // participation submits once); gives the session's code.
    const auto loadScenario = [&] {
        const HttpResponse loaded = server.loadSelfTestScenario(TOLVANE_TESTGAME_ZIP);
        EXPECT_EQ(loaded.status, 200) << loaded.body;
        return JSONValue::optString((*JSONValue::parse(loaded.body)["codes"])["session"]);
    };

    struct Row {
        std::string path;                // where the platform stops answering
        std::vector<std::string> steps;  // in the order they ran
        std::string failed;              // the step that fails, with "platform_offline"
        std::string waited;              // the step whose request met the stall
    };
    const std::vector<Row> rows = {
        // The install reports itself installed on the way and does not need
        // the answer; the check after it fails, and the copy is still
        // released.
        {"/api/app/v1/installed",
         {"redeem", "consent", "install", "installed", "release"},
         "installed",
         "install"},
        {"/api/app/v1/consent", {"redeem", "consent"}, "consent", "consent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string code = loadScenario();
        ASSERT_FALSE(code.empty());
        server.clearFaults();
        // Headers at once, then silence: the platform has stopped answering.
        server.addFault(R"({"path":")" + row.path + R"(","status":200,"times":-1,"stallMs":)" +
                        std::to_string(stallMs) + R"(,"body":{"success":true}})");

        const std::string bundleId(BuildMetadata::devBundleId);
        const MacPlatformConfiguration configuration(
            MacEndpoint{MacEndpoint::Local{server.port()}}, UUID::random().string(),
            std::string(BuildMetadata::version), 12, "en", server.port(), false, std::nullopt);
        const auto platform = MacVarirodePlatform::make(
            configuration, std::make_shared<MacVarirodePlatform::NoClips>(), bundleId,
            std::make_shared<IdleLimitedSession>(HttpSession::make(), idleLimit), true);
        ASSERT_TRUE(platform);
        auto store = std::make_shared<GameStore>(sandbox.path() / "support", bundleId);
        auto installer = std::make_shared<MacGameInstaller>(
            bundleId, store, std::make_shared<LaunchServicesLauncher>());

        PlatformSelfTestReport report;
        const auto start = std::chrono::steady_clock::now();
        {
            GameDelivery delivery(installer, platform);
            PlatformSelfTest::Options options;
            options.code = code;
            report = PlatformSelfTest::run(options, *platform, delivery, nullptr, [](double) {});
        }
        const auto took = std::chrono::steady_clock::now() - start;
        server.clearFaults();

        std::vector<std::string> names;
        for (const auto& step : report.steps) names.push_back(step.name);
        EXPECT_EQ(names, row.steps) << report.json();
        EXPECT_FALSE(report.ok);
        for (const auto& step : report.steps) {
            if (step.name == row.failed) {
                EXPECT_FALSE(step.ok);
                EXPECT_EQ(step.error, "platform_offline");
                EXPECT_TRUE(step.facts.empty());
            } else {
                EXPECT_TRUE(step.ok) << step.name << " " << step.error.value_or("");
            }
            if (step.name == row.waited) {
                // Not before the limit, and long before the platform's 60 s.
                EXPECT_GE(step.ms, std::chrono::milliseconds(idleLimit).count() - 50) << step.ms;
                EXPECT_LT(step.ms, 20'000) << step.ms;
            }
        }
        EXPECT_LT(took, 30s) << report.json();
    }
}

}  // namespace
}  // namespace tolvane
