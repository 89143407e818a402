#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Base/InstallIdentity.hpp"
#include "TolvaneMacCore/Base/MacPaths.hpp"
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacCore/Recording/QuitFinalization.hpp"
#include "TolvaneMacCore/SelfTest/DevOverrides.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

// Held as std::string so the tables can store them in optional fields and build near misses such
// as dev + " ".
const std::string release(BuildMetadata::releaseBundleId);
const std::string dev(BuildMetadata::devBundleId);

// Builds the expected endpoint directly, without the argument parser, so the tables do not test
// the parser against itself.
MacEndpoint local(std::int64_t port) { return {MacEndpoint::Local{port}}; }
const MacEndpoint production{MacEndpoint::Production{}};
const MacEndpoint standIn{MacEndpoint::StandIn{}};
const MacEndpoint none{MacEndpoint::None{}};

// The identifier is decisive: both release rows give production despite the option, and an
// identifier that is neither release nor DEV gives none even when the option is well formed.
TEST(MacEndpoint, ResolveTable) {
    struct Row {
        std::optional<std::string> bundleId;
        std::vector<std::string> arguments;
        MacEndpoint expected;
    };
    const std::vector<Row> rows = {
        {release, {"/app", "--local-platform=9000"}, production},
        {release, {"/app", "--local-platform"}, production},
        {dev, {"/app"}, standIn},
        {dev, {"/app", "--local-platform"}, local(8090)},
        {dev, {"/app", "--local-platform=9000"}, local(9000)},
        {dev, {"/app", "--local-platform=09000"}, local(9000)},
        {dev, {"/app", "--local-platform=1024"}, local(1024)},
        {dev, {"/app", "--local-platform=65535"}, local(65535)},
        {dev, {"/app", "--local-platform=1023"}, none},
        {dev, {"/app", "--local-platform=65536"}, none},
        {dev, {"/app", "--local-platform="}, none},
        {dev, {"/app", "--local-platform=90a0"}, none},
        {dev, {"/app", "--local-platform=009000"}, none},
        {dev, {"/app", "--local-platform=-9000"}, none},
        {dev, {"/app", "--local-platform=99999999999999999999"}, none},
        {dev, {"/app", "--local-platform=9000", "--local-platform"}, local(9000)},
        {dev, {"/app", "--local-platform=bad", "--local-platform=9000"}, none},
        {dev, {"/app", "--Local-Platform"}, standIn},
        {std::string("com.tolvane.varirode.macos.DEV"), {"/app"}, none},
        {std::string("com.example.other"), {"/app", "--local-platform"}, none},
        {std::nullopt, {"/app", "--local-platform"}, none},
    };
    for (const auto& row : rows) {
        // The failure label shows only the last argument, so every row needs at least one argument
        // for back() to be valid.
        EXPECT_EQ(MacEndpoint::resolve(row.arguments, row.bundleId), row.expected)
            << row.bundleId.value_or("<none>") << " " << row.arguments.back();
    }
}

TEST(MacEndpoint, Members) {
    // The result is in the form that resolve parses, so a relaunched DEV build arrives at the same
    // port.
    EXPECT_EQ(local(9000).relaunchArguments(), std::vector<std::string>{"--local-platform=9000"});
    EXPECT_TRUE(production.relaunchArguments().empty());
    EXPECT_TRUE(local(9000).talksToPlatform());
    EXPECT_TRUE(production.talksToPlatform());
    EXPECT_FALSE(standIn.talksToPlatform());
    // Differs from talksToPlatform: production talks to the platform yet does not run the whole
    // path, so the two cannot be swapped.
    EXPECT_TRUE(local(9000).runsWholePath());
    EXPECT_FALSE(production.runsWholePath());

    EXPECT_EQ(local(9000).serverConfig().baseURL.absoluteString(), "http://127.0.0.1:9000");
    EXPECT_EQ(production.serverConfig(), ServerConfig::release);
    for (const auto& endpoint : {standIn, none}) {
        try {
            // Endpoints without a server must throw here instead of returning a config. The error
            // has no HTTP status, which tells it apart from a server's answer.
            endpoint.serverConfig();
            ADD_FAILURE() << "no invalid_config";
        } catch (const APIError& error) {
            EXPECT_EQ(error.code, "invalid_config");
            EXPECT_EQ(error.httpStatus, std::nullopt);
        }
    }
    EXPECT_EQ(local(9000).urlPolicy().loopbackHTTPPort, 9000);
    EXPECT_EQ(production.urlPolicy().apiHost, MacEndpoint::productionHost);
    // Unlike serverConfig, urlPolicy does not throw for none; it returns a policy with the invalid
    // host.
    EXPECT_EQ(none.urlPolicy().apiHost, ServerConfig::invalidHost);
    EXPECT_TRUE(production.allowsPageLink("https://" + std::string(MacEndpoint::productionHost) +
                                          "/terms"));
    EXPECT_FALSE(production.allowsPageLink("https://example.com/terms"));
}

// A missing identifier is given the DEV folder, so a build that cannot name itself stays out of
// the release build's data.
TEST(MacPaths, FolderPerBuild) {
    const std::filesystem::path support = "/home/p/.local/share";
    EXPECT_EQ(MacPaths(release, support).base, support / "Tolvane" / "Varirode");
    EXPECT_EQ(MacPaths(dev, support).base, support / "Tolvane" / "VarirodeDev");
    EXPECT_EQ(MacPaths(std::nullopt, support).base, support / "Tolvane" / "VarirodeDev");
    const MacPaths paths(release, support);
    EXPECT_EQ(paths.sessions(), paths.base / "Sessions");
    EXPECT_EQ(paths.games(), paths.base / "Games");
    EXPECT_EQ(paths.feedback(), paths.base / "Feedback");
    EXPECT_EQ(paths.installIdFile(), paths.base / "install-id");
    // Without a folder the user's data folder is used; nothing is created.
    EXPECT_EQ(MacPaths(release).base.filename(), "Varirode");
}

TEST(BuildMetadata, ValuesAndInfoPlist) {
    EXPECT_TRUE(BuildMetadata::isDev(dev));
    EXPECT_FALSE(BuildMetadata::isDev(release));
    EXPECT_FALSE(BuildMetadata::isDev(std::nullopt));
    EXPECT_FALSE(BuildMetadata::isDev("com.tolvane.varirode.macos.DEV"));

    const auto releasePlist = BuildMetadata::release().infoPlist("mic", "screen");
    // The count guards against keys that come or go unnoticed. The DEV list below has 15 entries,
    // the extra one being NSAppTransportSecurity, so a key added for both builds means changing
    // both numbers.
    EXPECT_EQ(releasePlist.size(), 14u);
    EXPECT_EQ(releasePlist.at("CFBundleIdentifier"), JSONValue(release));
    EXPECT_EQ(releasePlist.at("CFBundleDisplayName"), JSONValue("Tolvane Varirode"));
    EXPECT_EQ(releasePlist.at("CFBundleShortVersionString"), JSONValue("1.2.1"));
    EXPECT_EQ(releasePlist.at("CFBundleLocalizations"),
              JSONValue(JSONValue::Array{"en", "pt", "es"}));
    EXPECT_EQ(releasePlist.at("NSHighResolutionCapable"), JSONValue(true));
    EXPECT_EQ(releasePlist.at("NSMicrophoneUsageDescription"), JSONValue("mic"));
    EXPECT_FALSE(releasePlist.contains("NSAppTransportSecurity"));

    const auto devPlist = BuildMetadata::dev().infoPlist("mic", "screen");
    EXPECT_EQ(devPlist.size(), 15u);
    EXPECT_EQ(devPlist.at("NSAppTransportSecurity"),
              JSONValue(JSONValue::Object{{"NSAllowsLocalNetworking", true}}));
    EXPECT_EQ(devPlist.at("CFBundleName"), JSONValue("Tolvane Varirode DEV"));
}

TEST(SigningKind, Classify) {
    // The ad hoc mark wins even when an Apple authority is also listed, so it has to be tested
    // before the authorities.
    EXPECT_EQ(SigningKind::classify("Signature=adhoc\nAuthority=Apple Development"), "adhoc");
    EXPECT_EQ(SigningKind::classify("Authority=Developer ID Application: X"), "developer");
    EXPECT_EQ(SigningKind::classify("Authority=Apple Root CA"), "developer");
    EXPECT_EQ(SigningKind::classify("Authority=Tolvane Local Signing"), "stable-local");
    EXPECT_EQ(SigningKind::classify(""), "unsigned");
}

TEST(DevOverrides, Parsing) {
    // An expected value of {} means default overrides: the argument was ignored, not reported as
    // an error.
    struct Row {
        std::vector<std::string> arguments;
        DevOverrides expected;
    };
    // Starts from default overrides and changes one field, so the comparison also proves that the
    // other fields stayed untouched.
    auto with = [](auto set) {
        DevOverrides o;
        set(o);
        return o;
    };
    // Seconds become whole milliseconds by rounding: 0.0005 s is 0.5 ms and gives 1, while 0.0004
    // s rounds to 0, which is dropped for the required time. Zero is accepted for the bonus and
    // the countdown but not for the pause limit. 9223372036854775.808 s is 2^63 ms, one more than
    // a signed 64-bit integer holds. An option takes the next argument as its value even if that
    // looks like an option, so the bonus after a bare required option is never set. The last
    // occurrence decides, and if it has no value the earlier one is not used.
    const std::vector<Row> rows = {
        {{"/app", "--dev-required-seconds", "1.5"}, with([](auto& o) { o.requiredMs = 1'500; })},
        {{"/app", "--dev-required-seconds", "0.0004"}, {}},
        {{"/app", "--dev-required-seconds", "0.0005"}, with([](auto& o) { o.requiredMs = 1; })},
        {{"/app", "--dev-required-seconds", "+2e1"}, with([](auto& o) { o.requiredMs = 20'000; })},
        {{"/app", "--dev-required-seconds", " 5"}, {}},
        {{"/app", "--dev-required-seconds", "5 "}, {}},
        {{"/app", "--dev-required-seconds", ""}, {}},
        {{"/app", "--dev-required-seconds", "1,5"}, {}},
        {{"/app", "--dev-required-seconds", "1e300"}, {}},
        {{"/app", "--dev-required-seconds", "9223372036854775.808"}, {}},
        {{"/app", "--dev-required-seconds", "inf"}, {}},
        {{"/app", "--dev-required-seconds", "nan"}, {}},
        {{"/app", "--dev-bonus-seconds", "0"}, with([](auto& o) { o.bonusMs = 0; })},
        {{"/app", "--dev-bonus-seconds", "-2"}, {}},
        {{"/app", "--dev-pause-limit-seconds", "0"}, {}},
        {{"/app", "--dev-pause-limit-seconds", "20"},
         with([](auto& o) { o.pauseLimitMs = 20'000; })},
        {{"/app", "--dev-countdown-seconds", "0"}, with([](auto& o) { o.countdownSeconds = 0; })},
        {{"/app", "--dev-countdown-seconds", "+7"}, with([](auto& o) { o.countdownSeconds = 7; })},
        {{"/app", "--dev-countdown-seconds", "2.5"}, {}},
        {{"/app", "--dev-countdown-seconds", "-1"}, {}},
        {{"/app", "--dev-countdown-seconds", "99999999999999999999"}, {}},
        {{"/app", "--dev-required-seconds", "--dev-bonus-seconds", "10"}, {}},
        {{"/app", "--dev-required-seconds", "60", "--dev-required-seconds", "90"},
         with([](auto& o) { o.requiredMs = 90'000; })},
        {{"/app", "--dev-required-seconds"}, {}},
        {{"/app", "--dev-countdown-seconds"}, {}},
        {{"/app", "--sessions-root", ""}, with([](auto& o) { o.sessionsRoot = ""; })},
        {{"/app", "--sessions-root", "/tmp/s", "--sessions-root"}, {}},
    };
    for (const auto& row : rows) {
        // The constructor only parses and knows no identifier; refusing overrides outside the DEV
        // build is the task of gated.
        EXPECT_EQ(DevOverrides(row.arguments), row.expected) << row.arguments.back();
    }
}

TEST(DevOverrides, ReleaseBuildIgnoresThem) {
    const std::vector<std::string> arguments = {"/app", "--dev-required-seconds", "90",
                                                "--sessions-root", "/tmp/s"};
    // Equality with a default object covers all compared fields, so a single override getting
    // through would fail here.
    EXPECT_EQ(DevOverrides::gated(arguments, release), DevOverrides());
    EXPECT_EQ(DevOverrides::gated(arguments, std::nullopt), DevOverrides());
    const auto devOverrides = DevOverrides::gated(arguments, dev);
    EXPECT_EQ(devOverrides.requiredMs, 90'000);
    EXPECT_EQ(devOverrides.sessionsRoot, "/tmp/s");
}

// Returns the error so that callers can compare its exact kind. If the code is redeemed, the
// failure is recorded without stopping the test, and failed() is returned, which differs from the
// errors the callers expect.
PlatformError redeemFailure(DevStandInPlatform& platform, const std::string& code) {
    try {
        platform.redeem(code, {});
    } catch (const PlatformError& error) {
        return error;
    }
    ADD_FAILURE() << code << " redeemed";
    return PlatformError::failed();
}

TEST(DevStandInPlatform, OnlyTheDevBuildHasOne) {
    EXPECT_FALSE(DevStandInPlatform::make(release, {}));
    EXPECT_FALSE(DevStandInPlatform::make(std::nullopt, {}));
    EXPECT_FALSE(DevStandInPlatform::make("com.example", {}));
    EXPECT_TRUE(DevStandInPlatform::make(dev, {}));
}

TEST(DevStandInPlatform, BuiltInCodes) {
    auto platform = *DevStandInPlatform::make(dev, {});
    // Case and the hyphen do not matter: this spelling must give the same session as QZR418, which
    // is compared as a whole further down.
    const auto session = platform.redeem("qzr-418", {});
    EXPECT_EQ(session.participationId, "dev-session");
    EXPECT_EQ(session.codeName, "DEV session");
    EXPECT_EQ(session.gameName, "Tolvane Test Game");
    EXPECT_EQ(session.gameBundleId, std::string(DevStandInPlatform::testGameBundleId));
    EXPECT_FALSE(session.isOnboarding);
    // 1'800'000 ms is 30 minutes, the value used when no override is given. Unset overrides stay
    // nullopt, which is distinct from an override of 0.
    EXPECT_EQ(session.requiredMs, 1'800'000);
    EXPECT_EQ(session.capMs, 0);
    EXPECT_EQ(session.bonusOverrideMs, std::nullopt);
    EXPECT_EQ(session.pauseLimitOverrideMs, std::nullopt);
    EXPECT_EQ(session.readiness, SessionReadiness::ready);
    EXPECT_FALSE(session.hasInstallStep());
    EXPECT_EQ(platform.redeem("QZR418", {}), session);  // same answer every time

    const auto onboarding = platform.redeem("QZR527", {});
    EXPECT_EQ(onboarding.participationId, "dev-onboarding");
    EXPECT_TRUE(onboarding.isOnboarding);
    EXPECT_EQ(onboarding.requiredMs, 300'000);

    // A well-formed code that cannot be redeemed is rejected, while one of the wrong length or
    // with non-ASCII characters is malformed. The last code ends in a two-byte UTF-8 letter, so it
    // looks six characters long but has seven bytes.
    EXPECT_EQ(redeemFailure(platform, "QZR306"), PlatformError::codeRejected());
    EXPECT_EQ(redeemFailure(platform, "ABC123"), PlatformError::codeRejected());
    EXPECT_EQ(redeemFailure(platform, "QZR"), PlatformError::malformedCode());
    EXPECT_EQ(redeemFailure(platform, "QZR41\xC3\xA9"), PlatformError::malformedCode());

    // The contract's defaults refuse everything but redeem.
    for (auto call : std::vector<std::function<void()>>{
             [&] { platform.refresh({}); }, [&] { platform.confirmInstalled({}); },
             [&] { platform.confirmConsent("k", {"a"}, {}); }}) {
        try {
            call();
            // Reached only if the call returns normally, so a missing refusal cannot pass
            // silently.
            ADD_FAILURE() << "no refusal";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error, PlatformError::unavailable());
        }
    }
}

// The overrides are handed over once, in make, and must reach both codes, replacing their
// different built-in times of 30 and 5 minutes.
TEST(DevStandInPlatform, AppliesOverrides) {
    DevOverrides overrides;
    overrides.requiredMs = 90'000;
    overrides.bonusMs = 5'000;
    overrides.pauseLimitMs = 20'000;
    auto platform = *DevStandInPlatform::make(dev, overrides);
    for (const char* code : {"QZR418", "QZR527"}) {
        const auto parameters = platform.redeem(code, {});
        EXPECT_EQ(parameters.requiredMs, 90'000) << code;
        EXPECT_EQ(parameters.bonusOverrideMs, 5'000) << code;
        EXPECT_EQ(parameters.pauseLimitOverrideMs, 20'000) << code;
    }
}

// One table for every DEV path that the identifier gates: the loopback
// platform option, the time overrides, the built-in codes and the DEV-only
// bundle entry. Only the exact DEV identifier opens them.
TEST(BuildGates, OnlyTheDevIdentifierOpensDevPaths) {
    struct Row {
        std::optional<std::string> bundleId;
        bool isDev;
    };
    const std::vector<Row> rows = {
        {release, false},
        {dev, true},
        {std::nullopt, false},
        {dev + " ", false},
        {std::string("COM.TOLVANE.VARIRODE.MACOS.DEV"), false},
    };
    // Holds every option at once, so a gate that lets just one through is caught. The countdown of
    // 0 still counts as set, since it is compared with an optional-like field that is otherwise
    // empty.
    const std::vector<std::string> arguments = {"/app",
                                                "--local-platform=9000",
                                                "--dev-required-seconds",
                                                "90",
                                                "--dev-countdown-seconds",
                                                "0",
                                                "--sessions-root",
                                                "/tmp/s"};
    for (const auto& row : rows) {
        const std::string name = row.bundleId.value_or("<none>");
        const auto endpoint = MacEndpoint::resolve(arguments, row.bundleId);
        const auto overrides = DevOverrides::gated(arguments, row.bundleId);
        auto platform = DevStandInPlatform::make(row.bundleId, overrides);
        if (row.isDev) {
            EXPECT_EQ(endpoint, local(9000)) << name;
            EXPECT_EQ(overrides.requiredMs, 90'000) << name;
            EXPECT_EQ(overrides.countdownSeconds, 0) << name;
            // An ASSERT, because the next line dereferences the platform and must not run when
            // there is none.
            ASSERT_TRUE(platform) << name;
            EXPECT_EQ(platform->redeem("QZR418", {}).requiredMs, 90'000) << name;
        } else {
            // Only inequality is checked, since the closed rows differ: release resolves to
            // production and the others to none. The release result is pinned down after the loop.
            EXPECT_NE(endpoint, local(9000)) << name;
            EXPECT_EQ(overrides, DevOverrides()) << name;
            EXPECT_FALSE(platform) << name;
        }
        const BuildMetadata build{name, "x"};
        EXPECT_EQ(build.infoPlist("m", "s").contains("NSAppTransportSecurity"), row.isDev) << name;
    }
    EXPECT_EQ(MacEndpoint::resolve(arguments, release), production);
}

TEST(UnavailablePlatform, EveryOperationFails) {
    UnavailablePlatform platform;
    EXPECT_THROW(platform.redeem("QZR418", {}), PlatformError);
    EXPECT_THROW(platform.refresh({}), PlatformError);
}

TEST(QuitFinalization, Lifecycle) {
    QuitFinalization idle(20'000);
    // With nothing left to finalize, quitting is immediate and no waiting starts.
    EXPECT_EQ(idle.request(false, 1'000), QuitFinalization::Request::terminate);

    QuitFinalization quit(20'000);
    // The deadline is fixed by the first request: 1'000 + 20'000 = 21'000. The second request at
    // 2'000 must not move it, or the check at 21'000 would fail. The limit is inclusive: 20'999
    // still waits and 21'000 may quit, even though work is unfinished.
    EXPECT_EQ(quit.request(true, 1'000), QuitFinalization::Request::startFinalizing);
    EXPECT_TRUE(quit.isFinalizing());
    EXPECT_EQ(quit.request(true, 2'000), QuitFinalization::Request::wait);
    EXPECT_FALSE(quit.readyToTerminate(true, 20'999));
    EXPECT_TRUE(quit.readyToTerminate(true, 21'000));
    EXPECT_EQ(quit.request(true, 21'001), QuitFinalization::Request::terminate);

    QuitFinalization closed(20'000);
    EXPECT_FALSE(closed.readyToTerminate(false, 0));  // no deadline yet
    closed.request(true, 0);
    // Work that has ended allows quitting at once, here at 5, long before the deadline of 20'000.
    EXPECT_TRUE(closed.readyToTerminate(false, 5));

    QuitFinalization late(INT64_MAX);  // the deadline saturates instead of wrapping
    EXPECT_EQ(late.request(true, 10), QuitFinalization::Request::startFinalizing);
    // A plain 10 + INT64_MAX would overflow, which is undefined for signed integers.
    EXPECT_EQ(late.deadlineMs, INT64_MAX);
}

TEST(InstallIdentity, LoadOrCreate) {
    test::Sandbox sandbox;
    const auto file = sandbox / "Tolvane" / "VarirodeDev" / "install-id";

    // The id file does not exist yet, so this call must create both the folder and the file.
    const std::string created = InstallIdentity::loadOrCreate(file);
    EXPECT_TRUE(InstallIdentity::isValid(created));
    // The file ends in a newline that the returned id does not contain.
    EXPECT_EQ(test::Sandbox::read(file), created + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions: owner only, for the file and
    // for the folder that holds it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A second call must read the stored id back; a new one each time would make the installation
    // look like a different one.
    EXPECT_EQ(InstallIdentity::loadOrCreate(file), created);

    const std::string kept = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Whitespace around a valid id is ignored on reading, and the file is not rewritten to tidy
    // it.
    sandbox.write("kept/install-id", "\n\n  " + kept + "\n\n");
    EXPECT_EQ(InstallIdentity::loadOrCreate(sandbox / "kept/install-id"), kept);
    EXPECT_EQ(test::Sandbox::read(sandbox / "kept/install-id"),
              "\n\n  " + kept + "\n\n");  // unchanged

    // Uppercase digits, a space inside the id, bytes that are not UTF-8 and overlong content are
    // not repaired but replaced by a new id. Only outer whitespace is forgiven, as the kept id
    // above shows.
    for (const std::string& bad :
         {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
          std::string("0f8fad5b-d9cb-469f -a165-70867728950e"), std::string(""),
          std::string("\xFF\xFE"), std::string(10'000, 'a')}) {
        sandbox.write("bad/install-id", bad);
        const std::string replaced = InstallIdentity::loadOrCreate(sandbox / "bad/install-id");
        EXPECT_TRUE(InstallIdentity::isValid(replaced));
        EXPECT_NE(replaced, bad);
        // The whole content must be replaced: leftovers of the 10'000-character value after the
        // new id would fail here.
        EXPECT_EQ(test::Sandbox::read(sandbox / "bad/install-id"), replaced + "\n");
    }
}

}  // namespace
}  // namespace tolvane
