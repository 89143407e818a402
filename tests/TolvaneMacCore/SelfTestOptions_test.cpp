/*
 * Checks two command-line parsers against tables of arguments. DevDeliveryOptions::parse also
 * weighs the bundle identifier and the endpoint, and answers a rejected port with its off value,
 * not an error. PlatformSelfTestOptions::parse answers with no value, a Refusal or a full option
 * set, and gets its standard input through a callback. The Parse helper supplies that callback and
 * the program name, and refusal and options unpack the answer. The closing tests join the two
 * parsers, since a parsed self-test carries the delivery options read from the same arguments.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"
#include "TolvaneMacCore/Platform/MacEndpoint.hpp"
#include "TolvaneMacCore/SelfTest/DevDeliveryOptions.hpp"
#include "TolvaneMacCore/SelfTest/PlatformSelfTestOptions.hpp"

namespace tolvane {
namespace {

const std::string release(BuildMetadata::releaseBundleId);
const std::string dev(BuildMetadata::devBundleId);
const MacEndpoint local{MacEndpoint::Local{8090}};

DevDeliveryOptions on(bool testMode, std::int64_t port) { return {testMode, port}; }

// A release or absent bundle identifier, or an endpoint other than Local, gives off even when the
// flags are well formed. Past that gate the port defaults to 9000 and test mode to false.
TEST(DevDeliveryOptions, ParseTable) {
    struct Row {
        std::optional<std::string> bundleId;
        MacEndpoint endpoint;
        std::vector<std::string> arguments;
        DevDeliveryOptions expected;
    };
    const auto off = DevDeliveryOptions::off();
    // Accepted ports run from 1024 to 65535, written in at most five digits: "01024" is read as
    // 1024, while "010240" is off although 10240 would be in range. Signs, letters and an empty
    // value also give off. With repeated flags the last one decides, so 9001 followed by 9002
    // gives 9002, and 9001 followed by 80 gives off. A trailing --storage-port with no value
    // counts as absent and leaves 9000. "--dev-test-mode=1" is not the flag, so test mode stays
    // false.
    const std::vector<Row> rows = {
        {release, local, {"/app", "--dev-test-mode", "--storage-port=9100"}, off},
        {std::nullopt, local, {"/app", "--dev-test-mode"}, off},
        {dev, MacEndpoint{MacEndpoint::StandIn{}}, {"/app", "--dev-test-mode"}, off},
        {dev, MacEndpoint{MacEndpoint::None{}}, {"/app"}, off},
        {dev, local, {"/app"}, on(false, 9000)},
        {dev, local, {"/app", "--dev-test-mode"}, on(true, 9000)},
        {dev, local, {"/app", "--storage-port", "1024"}, on(false, 1024)},
        {dev, local, {"/app", "--storage-port=65535"}, on(false, 65535)},
        {dev, local, {"/app", "--storage-port", "65535", "--dev-test-mode"}, on(true, 65535)},
        {dev, local, {"/app", "--storage-port=01024"}, on(false, 1024)},
        {dev, local, {"/app", "--storage-port=1023", "--dev-test-mode"}, off},
        {dev, local, {"/app", "--storage-port", "65536"}, off},
        {dev, local, {"/app", "--storage-port=99999"}, off},
        {dev, local, {"/app", "--storage-port=+9001"}, off},
        {dev, local, {"/app", "--storage-port="}, off},
        {dev, local, {"/app", "--storage-port=90a1"}, off},
        {dev, local, {"/app", "--storage-port=010240"}, off},
        {dev, local, {"/app", "--storage-port=9001", "--storage-port", "9002"}, on(false, 9002)},
        {dev, local, {"/app", "--storage-port=9001", "--storage-port=80"}, off},
        {dev, local, {"/app", "--dev-test-mode", "--storage-port"}, on(true, 9000)},
        {dev, local, {"/app", "--dev-test-mode=1"}, on(false, 9000)},
    };
    // The arguments are joined into one line so that a failing row can be told from the others in
    // the test output.
    for (const auto& row : rows) {
        std::string line;
        for (const auto& argument : row.arguments) line += argument + " ";
        EXPECT_EQ(DevDeliveryOptions::parse(row.arguments, row.endpoint, row.bundleId),
                  row.expected)
            << line;
    }
}

// The port is written out even when it is the default 9000, so a relaunched process doesn't depend
// on that default. The off value adds no arguments at all.
TEST(DevDeliveryOptions, RelaunchArgumentsAndRequiredTime) {
    EXPECT_EQ(on(false, 9000).relaunchArguments(),
              (std::vector<std::string>{"--storage-port=9000"}));
    // Vectors compare element by element, so the order is part of the expectation: the test mode
    // flag first, then the port in its "=" form.
    EXPECT_EQ(on(true, 9000).relaunchArguments(),
              (std::vector<std::string>{"--dev-test-mode", "--storage-port=9000"}));
    EXPECT_TRUE(DevDeliveryOptions::off().relaunchArguments().empty());
    EXPECT_EQ(DevDeliveryOptions::requiredMs(true), 30'000);
    EXPECT_EQ(DevDeliveryOptions::requiredMs(false), 60'000);
}

using Refusal = PlatformSelfTestOptions::Refusal;

// Runs the parser with a scripted standard input and counts its reads.
struct Parse {
    // Without a value the callback reports that no line could be had, which differs from an empty
    // line. RefusalTable tries both.
    std::optional<std::string> stdinLine;
    int reads = 0;

    // The arguments come in by value, so inserting the program name leaves the caller's vector as
    // it was and a base list can be reused. An omitted bundle identifier means dev; an explicit
    // std::nullopt means there is none.
    std::optional<PlatformSelfTestOptions::Parsed> operator()(
        std::vector<std::string> arguments, std::optional<std::string> bundleId = dev) {
        arguments.insert(arguments.begin(), "/app");
        // The callback captures this, so reads adds up over successive calls on the same Parse
        // object, and a test that checks one row's count needs a fresh object.
        return PlatformSelfTestOptions::parse(arguments, bundleId, [this] {
            ++reads;
            return stdinLine;
        });
    }
};

// Gives no value both when the self-test was not requested and when it was accepted, so comparing
// the result with an expected Refusal fails in either case.
std::optional<Refusal> refusal(const std::optional<PlatformSelfTestOptions::Parsed>& parsed) {
    if (!parsed || !std::holds_alternative<Refusal>(*parsed)) return std::nullopt;
    return std::get<Refusal>(*parsed);
}

// The counterpart of refusal: a value comes back just for an accepted command line, as a copy that
// outlives the parser's answer.
std::optional<PlatformSelfTestOptions> options(
    const std::optional<PlatformSelfTestOptions::Parsed>& parsed) {
    if (!parsed || !std::holds_alternative<PlatformSelfTestOptions>(*parsed)) return std::nullopt;
    return std::get<PlatformSelfTestOptions>(*parsed);
}

// A Refusal would make the optional non-empty, so EXPECT_FALSE demands more than a failed parse:
// the parser must not treat the self-test as requested at all.
TEST(PlatformSelfTestOptions, NotRequestedOrNotDev) {
    Parse parse{"ABC123"};
    EXPECT_FALSE(parse({"--base-url", "http://127.0.0.1:8090", "--code", "ABC123"}));
    // The base URL is bogus here, yet the release identifier must yield no value instead of
    // badBaseURL. The zero reads checked below show that --code-stdin was not acted on either.
    EXPECT_FALSE(parse({"--selftest-platform", "--base-url", "bogus", "--code-stdin"}, release));
    EXPECT_FALSE(parse({"--selftest-platform"}, std::nullopt));
    EXPECT_EQ(parse.reads, 0);
}

TEST(PlatformSelfTestOptions, BaseURLTable) {
    struct Row {
        std::string url;
        std::optional<std::int64_t> port;
    };
    const std::vector<Row> rows = {
        {"http://127.0.0.1:8090", 8090},
        {"http://127.0.0.1:8090/", 8090},
        {"  \thttp://127.0.0.1:8090 ", 8090},
        {"http://127.0.0.1:1024", 1024},
        {"http://127.0.0.1:65535", 65535},
        {"http://127.0.0.1:8090//", std::nullopt},
        {"http://127.0.0.1:8090/api", std::nullopt},
        {"http://127.0.0.1:8090?", std::nullopt},
        {"http://127.0.0.1:8090?a=1", std::nullopt},
        {"http://127.0.0.1:8090#top", std::nullopt},
        {"http://me@127.0.0.1:8090", std::nullopt},
        {"http://me:pw@127.0.0.1:8090", std::nullopt},
        {"https://127.0.0.1:8090", std::nullopt},
        {"HTTP://127.0.0.1:8090", std::nullopt},
        {"http://localhost:8090", std::nullopt},
        {"http://127.0.0.2:8090", std::nullopt},
        {"http://127.0.0.1", std::nullopt},
        {"http://127.0.0.1:1023", std::nullopt},
        {"http://127.0.0.1:65536", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PlatformSelfTestOptions::loopbackPort(row.url), row.port) << row.url;
        Parse parse;
        // The same URL goes through the whole parser as well, with a valid code beside it, so that
        // the URL is the one possible ground for refusal.
        const auto parsed =
            parse({"--selftest-platform", "--base-url", row.url, "--code", "ABC123"});
        if (row.port) {
            // An assertion rather than an expectation, because the next line dereferences the
            // optional.
            ASSERT_TRUE(options(parsed)) << row.url;
            EXPECT_EQ(options(parsed)->port, *row.port);
        } else {
            EXPECT_EQ(refusal(parsed), Refusal(Refusal::Case::badBaseURL)) << row.url;
        }
    }
}

TEST(PlatformSelfTestOptions, RefusalTable) {
    struct Row {
        std::vector<std::string> arguments;
        std::optional<std::string> stdinLine;
        Refusal expected;
        // Expected number of reads of standard input. It stays 0 when the arguments alone settle
        // the refusal, and is 1 when --code-stdin is the one source given.
        int reads;
    };
    const auto bad = Refusal(Refusal::Case::badBaseURL);
    const auto missing = Refusal(Refusal::Case::missingCode);
    const auto two = Refusal(Refusal::Case::twoCodeSources);
    // Two code sources are refused before standard input is read, even when --code-stdin stands
    // where the value of --code would be. In "--code --code ABC123" the token after the first flag
    // is no code, and the later pair doesn't rescue it. Codes have six characters: ABC12 and
    // ABC1234 miss by one, while ABCU23 has the right length but contains a U, which is not
    // accepted.
    const std::vector<Row> rows = {
        // The base URL is checked first, so the missing code goes unnoticed.
        {{"--selftest-platform"}, std::nullopt, bad, 0},
        {{"--selftest-platform", "--base-url", "--code", "ABC123"}, std::nullopt, bad, 0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code-stdin", "--code",
          "ABC123"},
         "ABC123",
         two,
         0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code", "--code-stdin"},
         "ABC123",
         two,
         0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code", "--launch"},
         std::nullopt,
         missing,
         0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code", "--code",
          "ABC123"},
         std::nullopt,
         missing,
         0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code", "ABC12"},
         std::nullopt,
         missing,
         0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code", "ABCU23"},
         std::nullopt,
         missing,
         0},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code-stdin"},
         "",
         missing,
         1},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code-stdin"},
         std::nullopt,
         missing,
         1},
        {{"--selftest-platform", "--base-url", "http://127.0.0.1:8090", "--code-stdin"},
         "ABC1234",
         missing,
         1},
    };
    for (const auto& row : rows) {
        // A new object for each row starts the read count at zero.
        Parse parse{row.stdinLine};
        std::string line;
        for (const auto& argument : row.arguments) line += argument + " ";
        EXPECT_EQ(refusal(parse(row.arguments)), row.expected) << line;
        EXPECT_EQ(parse.reads, row.reads) << line;
    }
}

TEST(PlatformSelfTestOptions, RefusalRawValues) {
    const std::vector<std::pair<Refusal::Case, std::string>> rows = {
        {Refusal::Case::badBaseURL, "base_url_must_be_http_127.0.0.1_with_a_port"},
        {Refusal::Case::missingCode, "code_missing_or_malformed"},
        {Refusal::Case::twoCodeSources, "give_the_code_once_by_code_stdin_or_code"},
    };
    for (const auto& [value, raw] : rows) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(Refusal(value).rawValue(), raw);
        EXPECT_EQ(Refusal::fromRawValue(raw), Refusal(value));
    }
    // Just the first letter differs in case from a known raw value, so the lookup has to be
    // case-sensitive.
    EXPECT_FALSE(Refusal::fromRawValue("Code_missing_or_malformed"));
}

TEST(PlatformSelfTestOptions, FullSetFromStandardInput) {
    // Normalising drops the hyphen and the space, giving abc1l0, then turns letters to upper case
    // and reads the letter l as the digit 1, which ends in ABC110.
    Parse parse{"ab-c 1l0"};
    const auto parsed = options(
        parse({"--selftest-platform", "--base-url", "http://127.0.0.1:8090/", "--code-stdin",
               "--launch", "--skip-install", "--notes", "--questionnaire", "--language", "pt",
               "--upload-synthetic", "/tmp/movie.mp4", "--dev-test-mode", "--storage-port", "9100",
               "--output", "/tmp/report.json"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parse.reads, 1);
    PlatformSelfTestOptions expected;
    expected.port = 8090;
    expected.code = "ABC110";  // stored as normalised, not as typed
    expected.launch = expected.skipInstall = expected.notes = expected.questionnaire = true;
    expected.language = "pt";
    expected.uploadSynthetic = "/tmp/movie.mp4";
    expected.output = "/tmp/report.json";
    expected.delivery = on(true, 9100);
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(parsed->endpoint(), (MacEndpoint{MacEndpoint::Local{8090}}));
}

TEST(PlatformSelfTestOptions, DefaultsLanguageAndDelivery) {
    Parse parse;
    const std::vector<std::string> base = {"--selftest-platform", "--base-url",
                                           "http://127.0.0.1:8090", "--code", "ABC123"};
    const auto plain = options(parse(base));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->language, "en");
    EXPECT_FALSE(plain->output);
    EXPECT_FALSE(plain->uploadSynthetic);
    EXPECT_FALSE(plain->launch || plain->skipInstall || plain->notes || plain->questionnaire);
    EXPECT_EQ(plain->delivery, on(false, 9000));

    // "Pt" falls back although "pt" is accepted in the test above, so the match is exact. An
    // unknown language gives "en" and doesn't refuse the run.
    for (const std::string language : {"EN", "de", "Pt"}) {
        auto arguments = base;
        arguments.insert(arguments.end(), {"--language", language});
        EXPECT_EQ(options(parse(arguments))->language, "en") << language;
    }
    auto lastOutput = base;
    lastOutput.push_back("--output");
    // A closing --output has no value after it and is treated as if it were absent.
    EXPECT_FALSE(options(parse(lastOutput))->output);

    // A bad storage port switches the delivery options off without refusing.
    auto badPort = base;
    // Port 80 is below 1024. The valid --dev-test-mode is lost with it, because off replaces the
    // delivery options as a whole, while the self-test options themselves are still returned.
    badPort.insert(badPort.end(), {"--storage-port", "80", "--dev-test-mode"});
    EXPECT_EQ(options(parse(badPort))->delivery, DevDeliveryOptions::off());
}

}  // namespace
}  // namespace tolvane
