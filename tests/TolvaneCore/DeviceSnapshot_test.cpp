// The mobile device snapshot: the model table, building a snapshot from raw device facts, the
// device object of upload-create and the lenient stored form.

#include "TolvaneCore/Broadcast/DeviceSnapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TolvaneCore/Broadcast/DeviceModelTable.hpp"

namespace tolvane {
namespace {

using Screen = DeviceSnapshot::ScreenInput;

// Holds the facts that stay the same where the identifier is what varies: 6 GiB of memory (6 *
// 1,073,741,824 = 6,442,450,944 bytes), a screen already in width-first order, and no start state,
// so atStart stays empty.
DeviceSnapshot snapshotOf(const std::string& machine,
                          std::optional<std::string> simulator = std::nullopt) {
    // The arguments are positional and several neighbours are strings, so swapping the locale and
    // the app version would still compile.
    return DeviceSnapshot::make(machine, simulator, "iOS", "18.1", 6'442'450'944,
                                Screen{1170, 2532, 3.0, 120}, "pt-BR", "1.2.3+45", std::nullopt);
}

TEST(DeviceModelTableTest, RowsAreExactAndCaseSensitive) {
    struct Row {
        const char* identifier;
        std::optional<DeviceModelTable::Model> expected;
    };
    // The first rows show that two identifiers may share one model, as iPhone10,1 and iPhone10,4
    // do. Two of the refused rows differ from a listed identifier by case or by one trailing
    // space, so the lookup must neither fold case nor trim; trimming is done by DeviceSnapshot
    // before it asks the table.
    const std::vector<Row> rows = {
        {"iPhone16,1", DeviceModelTable::Model{"iPhone 15 Pro", "A17 Pro", 6}},
        {"iPhone17,5", DeviceModelTable::Model{"iPhone 16e", "A18", 4}},
        {"iPhone18,4", DeviceModelTable::Model{"iPhone Air", "A19 Pro", 5}},
        {"iPhone12,8", DeviceModelTable::Model{"iPhone SE (2nd generation)", "A13 Bionic", 4}},
        {"iPhone10,1", DeviceModelTable::Model{"iPhone 8", "A11 Bionic", 3}},
        {"iPhone10,4", DeviceModelTable::Model{"iPhone 8", "A11 Bionic", 3}},
        {"iphone16,1", std::nullopt},
        {"iPhone16,1 ", std::nullopt},
        {"iPad13,4", std::nullopt},
        {"arm64", std::nullopt},
        {"iPhone19,1", std::nullopt},
    };
    // Pins the size of the table, so adding or removing a model means changing this number too.
    EXPECT_EQ(DeviceModelTable::models().size(), 40u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.identifier);
        const DeviceModelTable::Model* found = DeviceModelTable::find(row.identifier);
        // Presence is compared first and a mismatch ends the test, so the comparison below
        // dereferences both sides only when both hold a model.
        ASSERT_EQ(found != nullptr, row.expected.has_value());
        if (found) {
            EXPECT_EQ(*found, *row.expected);
        }
    }
}

// A usable simulator identifier wins over the machine name; otherwise the machine name is used.
// The identifier that was chosen then decides family, model, chip and GPU together.
TEST(DeviceSnapshotTest, IdentifiesTheModelFromMachineOrSimulator) {
    struct Row {
        const char* name;
        std::string machine;
        std::optional<std::string> simulator;
        std::optional<std::string> identifier, family, model, soc, gpu;
    };
    // One text of 33 characters serves twice: as a machine name it leaves the snapshot without an
    // identifier, as a simulator identifier it makes the snapshot fall back to the machine name.
    const std::string id33(33, 'x');
    // The family does not need a table row: iPad99,9 gets the family iPad, the model falls back to
    // that same word, and chip and GPU stay empty. Spaces around iPhone14,2 are trimmed and the
    // table row is found, but a trailing line break refuses the whole identifier.
    const std::vector<Row> rows = {
        {"known phone", "iPhone14,2", std::nullopt, "iPhone14,2", "iPhone", "iPhone 13 Pro",
         "A15 Bionic", "Apple GPU (5-core)"},
        {"simulated phone", "arm64", "iPhone17,1", "iPhone17,1", "iPhone", "iPhone 16 Pro",
         "A18 Pro", "Apple GPU (6-core)"},
        {"bare simulator", "arm64", std::nullopt, "arm64", "Simulator", std::nullopt, std::nullopt,
         std::nullopt},
        {"refused simulator id", "x86_64", "bad\tid", "x86_64", "Simulator", std::nullopt,
         std::nullopt, std::nullopt},
        {"long simulator id", "arm64", id33, "arm64", "Simulator", std::nullopt, std::nullopt,
         std::nullopt},
        {"unknown iPad", "iPad99,9", std::nullopt, "iPad99,9", "iPad", "iPad", std::nullopt,
         std::nullopt},
        {"unknown iPhone", "iPhone99,1", std::nullopt, "iPhone99,1", "iPhone", "iPhone",
         std::nullopt, std::nullopt},
        {"lower case", "iphone14,2", std::nullopt, "iphone14,2", std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {"33 scalars", id33, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"trailing line break", "iPhone14,2\n", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"surrounding spaces", "  iPhone14,2 ", std::nullopt, "iPhone14,2", "iPhone",
         "iPhone 13 Pro", "A15 Bionic", "Apple GPU (5-core)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DeviceSnapshot s = snapshotOf(row.machine, row.simulator);
        EXPECT_EQ(s.modelIdentifier, row.identifier);
        EXPECT_EQ(s.family, row.family);
        EXPECT_EQ(s.model, row.model);
        EXPECT_EQ(s.socModel, row.soc);
        // Presence is compared on its own because the member checks below are skipped when either
        // side is empty, and a missing GPU would then go unnoticed.
        EXPECT_EQ(s.gpu.has_value(), row.gpu.has_value());
        if (s.gpu && row.gpu) {
            EXPECT_EQ(s.gpu->name, row.gpu);
            EXPECT_EQ(s.gpu->vendor, std::optional<std::string>("Apple"));
        }
        // These hold for every row, also where the identifier was refused. A snapshot from make
        // has no end state; the caller sets it later.
        EXPECT_EQ(s.schemaVersion, 1);
        EXPECT_EQ(s.platform, "ios");
        EXPECT_FALSE(s.atEnd);
    }
}

TEST(DeviceSnapshotTest, CleansScreenMemoryAndStartState) {
    // Keeps the phone fixed so that the cases below differ just in screen, memory and start state.
    const auto make = [](Screen screen, std::uint64_t memory,
                         std::optional<DeviceSnapshot::State> start = std::nullopt) {
        return DeviceSnapshot::make("iPhone14,2", std::nullopt, "iOS", "18.1", memory, screen,
                                    std::nullopt, "1.0", start);
    };
    using S = DeviceSnapshot::Screen;
    // The shorter side becomes the width: 2532 x 1170 from a phone held sideways gives the same
    // 1170 x 2532 as the upright one on the next line.
    EXPECT_EQ(make({2532, 1170, 3.0, 120}, 1).screen, (S{1170, 2532, 3.0, 120.0}));
    EXPECT_EQ(make({1170, 2532, 3.0, 120}, 1).screen, (S{1170, 2532, 3.0, 120.0}));
    // With no usable value the screen is left out altogether, not stored as a screen full of empty
    // members.
    EXPECT_FALSE(make({0, 0, 0, 0}, 1).screen);
    // A refresh rate of 0 or 1200 costs the rate alone; size and scale stay.
    EXPECT_EQ(make({1170, 2532, 3.0, 0}, 1).screen, (S{1170, 2532, 3.0, std::nullopt}));
    EXPECT_EQ(make({1170, 2532, 3.0, 1200}, 1).screen, (S{1170, 2532, 3.0, std::nullopt}));
    // A NaN scale has to be dropped for a further reason: NaN never equals itself, so a snapshot
    // that kept it would not compare equal to its own copy.
    EXPECT_EQ(make({1170, 2532, std::nan(""), 60}, 1).screen, (S{1170, 2532, std::nullopt, 60.0}));

    // Memory is refused at 0 and at 2^40 + 1 bytes, one byte more than 1 TiB.
    EXPECT_FALSE(make({1, 1, 1, 1}, 0).memory);
    EXPECT_FALSE(make({1, 1, 1, 1}, (std::uint64_t{1} << 40) + 1).memory);
    // The source text is added by make; the caller hands over a byte count and nothing else.
    EXPECT_EQ(make({1, 1, 1, 1}, 6'442'450'944).memory,
              (DeviceSnapshot::Memory{6'442'450'944, "physical_installed"}));

    // The start state passed to make is cleaned member by member: 101 percent and thermal state 4
    // are dropped, while the two booleans survive.
    const auto start = make({1, 1, 1, 1}, 1, DeviceSnapshot::State{101, true, false, 4}).atStart;
    EXPECT_EQ(start, (DeviceSnapshot::State{std::nullopt, true, false, std::nullopt}));
    EXPECT_EQ(DeviceSnapshot::State::make(50, std::nullopt, true, -1),
              (DeviceSnapshot::State{50, std::nullopt, true, std::nullopt}));
}

// The level is a fraction from 0 to 1. 0.125 is exact in binary, so it gives exactly 12.5 and must
// become 13; rounding half to even would give 12. Levels outside the range, such as 1.01, give no
// percentage and are not clamped to 100.
TEST(DeviceSnapshotTest, StartAndEndStatesRoundTheBatteryHalfAwayFromZero) {
    struct Row {
        double level;
        std::optional<std::int64_t> percent;
    };
    const std::vector<Row> rows = {{0.125, 13},
                                   {0.555, 56},
                                   {1.0, 100},
                                   {0.0, 0},
                                   {-1.0, std::nullopt},
                                   {1.01, std::nullopt},
                                   {std::nan(""), std::nullopt}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        const auto state = DeviceSnapshot::startState(row.level, std::nullopt, true, 2);
        // A refused level costs the percentage alone, which is why the next two checks hold for
        // every row.
        EXPECT_EQ(state.batteryPercent, row.percent);
        EXPECT_EQ(state.lowPowerMode, std::optional(true));
        EXPECT_EQ(state.thermalState, std::optional<std::int64_t>(2));
    }
    // The end state takes low power mode and thermal state but no battery values. Thermal state 7
    // is out of range and is dropped.
    EXPECT_EQ(DeviceSnapshot::endState(false, 7),
              (DeviceSnapshot::State{std::nullopt, std::nullopt, false, std::nullopt}));
}

TEST(DeviceSnapshotTest, CleaningRefusesSeparatorsPlaceholdersAndOverlongText) {
    struct Row {
        std::string text;
        std::optional<std::string> cleaned;
    };
    // Spaces are trimmed before the placeholder check, so a padded null is refused too. A tab is
    // not trimmed but refuses the text, and so do a no-break space, a backslash and a zero-width
    // joiner: nothing is cut out of the middle. Text over the limit is refused, not shortened, so
    // 64 letters pass and 65 give nothing. Bytes that are not valid UTF-8 are refused.
    const std::vector<Row> rows = {
        {"  A17 Pro  ", "A17 Pro"},
        {"UNKNOWN", std::nullopt},
        {" null ", std::nullopt},
        {"N/A", std::nullopt},
        {"A\u00a0B", std::nullopt},
        {"back\\slash", std::nullopt},
        {"zero\u200dwidth", std::nullopt},
        {"\tA17", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(DeviceSnapshot::cleanText(row.text, 64), row.cleaned);
    }
    // A locale needs the hyphen form; the underscore form is refused and not converted.
    EXPECT_EQ(DeviceSnapshot::cleanLocale("pt-BR"), std::optional<std::string>("pt-BR"));
    EXPECT_FALSE(DeviceSnapshot::cleanLocale("pt_BR"));
    EXPECT_FALSE(DeviceSnapshot::cleanLocale(std::string(36, 'a')));
    // Dots and a plus sign pass in an app version, while the form with a space and brackets does
    // not.
    EXPECT_EQ(DeviceSnapshot::cleanAppVersion("1.2.3+45"), std::optional<std::string>("1.2.3+45"));
    EXPECT_FALSE(DeviceSnapshot::cleanAppVersion("1.2 (45)"));
}

// The fields are public and can be set without passing through make, so json() filters them once
// more when the upload object is built.
TEST(DeviceSnapshotTest, DeviceObjectChecksEveryMemberAgain) {
    DeviceSnapshot s = snapshotOf("iPhone14,2");
    JSONValue json = s.json();
    // Keys come out sorted, and empty members such as atStart are left out, not written as null.
    // Scale and refresh rate are doubles and print as 3.0 and 120.0. The raw strings need the
    // delimiter j because the GPU name ends in a bracket followed by a quote, which would close a
    // plain raw string.
    EXPECT_EQ(
        json.encoded(),
        R"j({"appVersion":"1.2.3+45","family":"iPhone","gpu":{"name":"Apple GPU (5-core)",)j"
        R"j("vendor":"Apple"},"locale":"pt-BR","memory":{"source":"physical_installed",)j"
        R"j("totalBytes":6442450944},"model":"iPhone 13 Pro","modelIdentifier":"iPhone14,2",)j"
        R"j("platform":"ios","schemaVersion":1,"screen":{"heightPx":2532,"refreshRateHz":120.0,)j"
        R"j("scale":3.0,"widthPx":1170},"socModel":"A15 Bionic","systemName":"iOS",)j"
        R"j("systemVersion":"18.1"})j");

    // A stored form is not trusted: everything is checked again on the way out.
    s.schemaVersion = 7;
    s.platform = "android";
    s.family = "Phone";
    s.systemName = "macOS";
    s.locale = "pt_BR";
    s.memory = DeviceSnapshot::Memory{0, "guessed"};
    // The name is too long and there is no vendor, so no member is left and the whole gpu object
    // goes. The same happens to atStart below, where 101 and 9 are both out of range.
    s.gpu = DeviceSnapshot::Gpu{std::string(97, 'g'), std::nullopt};
    s.screen = DeviceSnapshot::Screen{0, 20000, 9.0, 0.5};
    s.atStart = DeviceSnapshot::State{101, std::nullopt, std::nullopt, 9};
    s.atEnd = DeviceSnapshot::State{80, true, false, 1};
    json = s.json();
    // Version and platform are written as constants whatever the fields hold: 7 and android still
    // come out as 1 and ios.
    EXPECT_EQ(json["schemaVersion"], JSONValue(1));
    EXPECT_EQ(json["platform"], JSONValue("ios"));
    for (const char* key :
         {"family", "systemName", "locale", "memory", "gpu", "screen", "atStart"}) {
        EXPECT_FALSE(json[key]) << key;
    }
    // Battery level 80 is in range and still left out, because the end state reports just low
    // power mode and thermal state.
    EXPECT_EQ(json["atEnd"],
              JSONValue(JSONValue::Object{{"lowPowerMode", false}, {"thermalState", 1}}));

    // Nothing present: just the two constants.
    EXPECT_EQ(DeviceSnapshot{}.json().encoded(), R"j({"platform":"ios","schemaVersion":1})j");
}

TEST(DeviceSnapshotTest, StoredFormRoundTripsAndReadsLeniently) {
    DeviceSnapshot s = snapshotOf("iPhone16,1");
    s.atStart = DeviceSnapshot::startState(0.5, true, false, 1);
    s.atEnd = DeviceSnapshot::endState(true, 2);
    // toJSON is the stored form and has to keep every member, unlike json(), which filters for
    // upload. Going through encoded text also proves that the numbers survive printing and
    // parsing.
    EXPECT_EQ(DeviceSnapshot::fromJSON(JSONValue::parse(s.toJSON().encoded())), s);

    // A member of the wrong kind costs that member and not the snapshot. A nested object left with
    // nothing usable becomes empty, as atStart does when its one member is text. A negative byte
    // count drops the memory even though its source is good, a null vendor reads as absent, and
    // the unknown key is ignored.
    const DeviceSnapshot lenient = DeviceSnapshot::fromJSON(JSONValue::parse(
        R"j({"schemaVersion":"two","platform":5,"model":"iPhone 15 Pro","screen":"wide",)j"
        R"j("memory":{"totalBytes":-1,"source":"physical_installed"},"gpu":{"name":"G","vendor":null},)j"
        R"j("atStart":{"batteryPercent":"full"},"atEnd":{"lowPowerMode":true},"extra":1})j"));
    EXPECT_EQ(lenient.schemaVersion, 1);
    EXPECT_EQ(lenient.platform, "ios");
    EXPECT_EQ(lenient.model, std::optional<std::string>("iPhone 15 Pro"));
    EXPECT_FALSE(lenient.screen);
    EXPECT_FALSE(lenient.memory);
    EXPECT_FALSE(lenient.atStart);
    EXPECT_EQ(lenient.gpu, (DeviceSnapshot::Gpu{"G", std::nullopt}));
    EXPECT_EQ(lenient.atEnd,
              (DeviceSnapshot::State{std::nullopt, std::nullopt, true, std::nullopt}));

    // Leniency ends at the root: a value that is not an object throws instead of giving an empty
    // snapshot.
    EXPECT_THROW(DeviceSnapshot::fromJSON(JSONValue("text")), DeviceSnapshotDecodingError);
}

}  // namespace
}  // namespace tolvane
