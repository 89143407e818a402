/*
 * Builds the description of the recording device and converts it between two JSON forms. make()
 * cleans raw readings into a snapshot and looks the model up in DeviceModelTable. toJSON() and
 * fromJSON() handle the stored form, which carries the fields without cleaning them. json() is the
 * strict form: it cleans and range-checks the fields again, so a snapshot read from storage or
 * filled by hand meets the same rules as one from make(). A value that breaks a rule is left out
 * and the rest of the snapshot is kept.
 */
#include "TolvaneCore/Broadcast/DeviceSnapshot.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Broadcast/DeviceModelTable.hpp"

namespace tolvane {

namespace {

constexpr std::array<std::string_view, 4> families{"iPhone", "iPad", "iPod", "Simulator"};
constexpr std::array<std::string_view, 3> simulatorArchitectures{"x86_64", "arm64", "i386"};
constexpr std::array<std::string_view, 2> systemNames{"iOS", "iPadOS"};
constexpr std::array<std::string_view, 4> placeholderWords{"unknown", "undefined", "null", "n/a"};
constexpr std::string_view memorySource = "physical_installed";
// 2^40 bytes, or 1 TiB; a larger figure is dropped. The bound also fits a signed 64-bit integer,
// which json() relies on when it casts.
constexpr std::uint64_t maxMemoryBytes = std::uint64_t{1} << 40;

template <std::size_t N>
bool isOneOf(const std::string& text, const std::array<std::string_view, N>& set) {
    for (std::string_view member : set) {
        if (text == member) return true;
    }
    return false;
}

template <std::size_t N>
std::optional<std::string> keptIfOneOf(std::optional<std::string> text,
                                       const std::array<std::string_view, N>& set) {
    if (text && !isOneOf(*text, set)) return std::nullopt;
    return text;
}

// Tells whether one scalar makes a whole text unacceptable. The plain space is let through first
// because it belongs to category Zs, which is refused below along with the no-break space. Control
// characters such as tab and newline fall under Cc, while the backslash is printable and so needs
// its own line.
bool refusedScalar(char32_t scalar) {
    if (scalar == U' ') return false;
    if (scalar == U'\\') return true;
    using Category = Unicode::GeneralCategory;
    switch (Unicode::generalCategory(scalar)) {
        case Category::Cc:
        case Category::Cf:
        case Category::Cs:
        case Category::Co:
        case Category::Cn:
        case Category::Zs:
        case Category::Zl:
        case Category::Zp:
            return true;
        default:
            return false;
    }
}

bool isPlainSpace(char32_t scalar) { return scalar == U' '; }

// Passes the text only if each byte is an ASCII letter, a digit or one of the extra characters.
// Going by bytes is enough for UTF-8: each byte of a non-ASCII character is outside these ranges,
// so such text is refused.
std::optional<std::string> matching(const std::optional<std::string>& text,
                                    std::string_view extraCharacters) {
    if (!text) return std::nullopt;
    for (char c : *text) {
        const bool alphanumeric =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alphanumeric && extraCharacters.find(c) == std::string_view::npos) return std::nullopt;
    }
    return text;
}

template <class T>
bool within(const std::optional<T>& value, T low, T high) {
    // NaN fails both comparisons, so it is never within.
    return value && *value >= low && *value <= high;
}

// Out-of-range values are dropped, not clamped: with bounds 0 and 100, 101 becomes none rather
// than 100.
template <class T>
std::optional<T> keptWithin(const std::optional<T>& value, T low, T high) {
    return within(value, low, high) ? value : std::nullopt;
}

void put(JSONValue::Object& object, const char* key, const std::optional<std::string>& text) {
    if (text) object.emplace(key, *text);
}

void put(JSONValue::Object& object, const char* key, const std::optional<std::int64_t>& number) {
    if (number) object.emplace(key, *number);
}

void put(JSONValue::Object& object, const char* key, const std::optional<double>& number) {
    if (number) object.emplace(key, *number);
}

void put(JSONValue::Object& object, const char* key, const std::optional<bool>& flag) {
    if (flag) object.emplace(key, *flag);
}

void put(JSONValue::Object& object, const char* key, const std::optional<JSONValue>& nested) {
    if (nested) object.emplace(key, *nested);
}

// Lets a nested record whose members were all dropped disappear from the output instead of showing
// up as an empty object.
std::optional<JSONValue> nonEmpty(JSONValue::Object object) {
    if (object.empty()) return std::nullopt;
    return JSONValue(std::move(object));
}

// Stored-form reading. Top-level members are read leniently (a wrong type is absent); nested
// records strictly (a wrong type drops the whole record), which `Strict` reports by throwing.
struct WrongType {};

// A null member is treated as a missing one, so null is not a wrong type in either way of reading.
const JSONValue* present(const JSONValue::Object& members, const char* key) {
    const auto found = members.find(key);
    if (found == members.end() || found->second.isNull()) return nullptr;
    return &found->second;
}

struct Strict {
    const JSONValue::Object& members;

    std::optional<std::string> text(const char* key) const {
        const JSONValue* value = present(members, key);
        if (value == nullptr) return std::nullopt;
        auto result = value->stringValue();
        if (!result) throw WrongType{};
        return result;
    }
    std::optional<std::int64_t> integer(const char* key) const {
        const JSONValue* value = present(members, key);
        if (value == nullptr) return std::nullopt;
        const auto kind = value->kind();
        if (kind != JSONValue::Kind::integer && kind != JSONValue::Kind::number) throw WrongType{};
        const auto result = value->int64Value();
        if (!result) throw WrongType{};
        return result;
    }
    std::optional<double> number(const char* key) const {
        const JSONValue* value = present(members, key);
        if (value == nullptr) return std::nullopt;
        const auto result = value->doubleValue();
        if (!result) throw WrongType{};
        return result;
    }
    std::optional<bool> flag(const char* key) const {
        const JSONValue* value = present(members, key);
        if (value == nullptr) return std::nullopt;
        const auto result = value->boolValue();
        if (!result) throw WrongType{};
        return result;
    }
};

// Wraps a single member read, so a wrong type costs that member alone. The read must return an
// optional, since none is what a failure gives.
template <class Read>
auto lenient(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const WrongType&) {
        return std::nullopt;
    }
}

// A member that is not an object gives none, and so does one wrong type inside it: a memory record
// with a good source but text for totalBytes is dropped whole, source included.
template <class Record, class Decode>
std::optional<Record> nested(const JSONValue::Object& members, const char* key, Decode decode) {
    const JSONValue* value = present(members, key);
    if (value == nullptr) return std::nullopt;
    const JSONValue::Object* inner = value->objectPtr();
    if (inner == nullptr) return std::nullopt;
    try {
        return decode(Strict{*inner});
    } catch (const WrongType&) {
        return std::nullopt;
    }
}

JSONValue stored(const DeviceSnapshot::State& state) {
    JSONValue::Object object;
    put(object, "batteryPercent", state.batteryPercent);
    put(object, "charging", state.charging);
    put(object, "lowPowerMode", state.lowPowerMode);
    put(object, "thermalState", state.thermalState);
    return object;
}

// The values are positional, in the order State::make uses. No range check happens here: a battery
// of 150 survives reading and is dropped later by State::json.
DeviceSnapshot::State storedState(const Strict& read) {
    return {read.integer("batteryPercent"), read.flag("charging"), read.flag("lowPowerMode"),
            read.integer("thermalState")};
}

}  // namespace

// The order of steps matters. Scalars are checked before trimming, so a tab at either end refuses
// the text instead of being trimmed off. The length is counted after trimming and in scalars, not
// bytes, so outer spaces do not use up the limit and a two-byte letter counts once.
std::optional<std::string> DeviceSnapshot::cleanText(const std::optional<std::string>& text,
                                                     std::size_t maxScalars) {
    if (!text || !Unicode::isValidUTF8(*text)) return std::nullopt;
    for (char32_t scalar : Unicode::scalars(*text)) {
        if (refusedScalar(scalar)) return std::nullopt;
    }
    std::string trimmed = Unicode::trimmed(*text, isPlainSpace);
    const std::size_t count = Unicode::scalarCount(trimmed);
    if (count < 1 || count > maxScalars) return std::nullopt;
    // Lower case serves the comparison alone, and the original spelling is returned: " iOS " gives
    // "iOS", while " Unknown " gives none.
    const std::string lower = Unicode::lowercased(trimmed);
    if (isOneOf(lower, placeholderWords)) return std::nullopt;
    return trimmed;
}

// The hyphen is the sole separator let through: "en-US" is kept and "en_US" gives none.
std::optional<std::string> DeviceSnapshot::cleanLocale(const std::optional<std::string>& text) {
    return matching(cleanText(text, 35), "-");
}

// "1.4.0+12" is kept, while "1.4 (12)" gives none for its space and parentheses.
std::optional<std::string> DeviceSnapshot::cleanAppVersion(const std::optional<std::string>& text) {
    return matching(cleanText(text, 32), ".+-");
}

// Each measure is judged by itself: a width of 0 with a height of 2532 keeps the height alone.
// When none survives, the screen as a whole is none, so a returned screen has at least one value.
std::optional<DeviceSnapshot::Screen> DeviceSnapshot::Screen::validated() const {
    Screen result{keptWithin<std::int64_t>(widthPx, 1, 16384),
                  keptWithin<std::int64_t>(heightPx, 1, 16384), keptWithin(scale, 1.0, 4.0),
                  keptWithin(refreshRateHz, 1.0, 1000.0)};
    if (!result.widthPx && !result.heightPx && !result.scale && !result.refreshRateHz) {
        return std::nullopt;
    }
    return result;
}

std::optional<JSONValue> DeviceSnapshot::Screen::json() const {
    const auto valid = validated();
    if (!valid) return std::nullopt;
    JSONValue::Object object;
    put(object, "widthPx", valid->widthPx);
    put(object, "heightPx", valid->heightPx);
    put(object, "scale", valid->scale);
    put(object, "refreshRateHz", valid->refreshRateHz);
    return nonEmpty(std::move(object));
}

// The two flags pass through as given; only the numbers have a range, and one outside it becomes
// none without affecting the other fields.
DeviceSnapshot::State DeviceSnapshot::State::make(std::optional<std::int64_t> batteryPercent,
                                                  std::optional<bool> charging,
                                                  std::optional<bool> lowPowerMode,
                                                  std::optional<std::int64_t> thermalState) {
    return {keptWithin<std::int64_t>(batteryPercent, 0, 100), charging, lowPowerMode,
            keptWithin<std::int64_t>(thermalState, 0, 3)};
}

// Ranges are checked again because the fields can be set without make, as storedState does. The
// result is none when nothing is left to write.
std::optional<JSONValue> DeviceSnapshot::State::json(bool includeBattery) const {
    JSONValue::Object object;
    if (includeBattery) {
        put(object, "batteryPercent", keptWithin<std::int64_t>(batteryPercent, 0, 100));
        put(object, "charging", charging);
    }
    put(object, "lowPowerMode", lowPowerMode);
    put(object, "thermalState", keptWithin<std::int64_t>(thermalState, 0, 3));
    return nonEmpty(std::move(object));
}

// Starts from an empty snapshot and fills in what passes the checks, so bad input costs single
// fields rather than the whole snapshot. atEnd is not set here.
DeviceSnapshot DeviceSnapshot::make(const std::string& machine,
                                    const std::optional<std::string>& simulatorIdentifier,
                                    const std::string& systemName, const std::string& systemVersion,
                                    std::uint64_t physicalMemoryBytes,
                                    const std::optional<ScreenInput>& screen,
                                    const std::optional<std::string>& locale,
                                    const std::string& appVersion,
                                    const std::optional<State>& atStart) {
    DeviceSnapshot snapshot;
    // The simulator's identifier wins over machine when it passes cleaning; one that does not is
    // ignored and machine is used.
    const auto simulated = cleanText(simulatorIdentifier, 32);
    snapshot.modelIdentifier = simulated ? simulated : cleanText(machine, 32);
    if (const auto& identifier = snapshot.modelIdentifier) {
        for (std::string_view prefix : {"iPhone", "iPad", "iPod"}) {
            if (identifier->starts_with(prefix)) {
                snapshot.family = std::string(prefix);
                break;
            }
        }
        // A simulator that names the model it simulates is described as that model.
        if (!snapshot.family && !simulated && isOneOf(*identifier, simulatorArchitectures)) {
            snapshot.family = "Simulator";
        }
        // For "iPhone14,5" this gives the model "iPhone 13", the chip "A15 Bionic" and the GPU
        // name "Apple GPU (4-core)".
        if (const DeviceModelTable::Model* row = DeviceModelTable::find(*identifier)) {
            snapshot.model = row->name;
            snapshot.socModel = row->soc;
            snapshot.gpu = Gpu{"Apple GPU (" + std::to_string(row->gpuCores) + "-core)", "Apple"};
        } else if (snapshot.family && *snapshot.family != "Simulator") {
            // A device that is not in the table still gets a coarse name: "iPad13,1" becomes
            // "iPad", with no chip or GPU. A plain simulator architecture gets no model.
            snapshot.model = snapshot.family;
        }
    }
    if (screen) {
        Screen raw{screen->widthPx, screen->heightPx, screen->scale, screen->refreshRateHz};
        // Stored portrait: width never greater than height when both are positive.
        if (screen->heightPx > 0 && screen->heightPx < screen->widthPx) {
            // A reading of 2532 by 1170 is stored as 1170 by 2532. The swap can come before
            // validated() because both sides have the same range there.
            raw.widthPx = screen->heightPx;
            raw.heightPx = screen->widthPx;
        }
        snapshot.screen = raw.validated();
    }
    snapshot.systemName = keptIfOneOf(cleanText(systemName, 64), systemNames);
    snapshot.systemVersion = cleanText(systemVersion, 16);
    snapshot.locale = cleanLocale(locale);
    snapshot.appVersion = cleanAppVersion(appVersion);
    if (physicalMemoryBytes >= 1 && physicalMemoryBytes <= maxMemoryBytes) {
        snapshot.memory = Memory{physicalMemoryBytes, std::string(memorySource)};
    }
    if (atStart) {
        snapshot.atStart = State::make(atStart->batteryPercent, atStart->charging,
                                       atStart->lowPowerMode, atStart->thermalState);
    }
    return snapshot;
}

DeviceSnapshot::State DeviceSnapshot::startState(double batteryLevel, std::optional<bool> charging,
                                                 bool lowPowerMode, std::int64_t thermalState) {
    std::optional<std::int64_t> percent;
    // A level outside 0 to 1, or NaN, gives no percentage. Rounding is needed because the product
    // can fall just short: 0.29 * 100 comes out slightly below 29, and a plain cast would give 28.
    if (batteryLevel >= 0.0 && batteryLevel <= 1.0) {
        percent = static_cast<std::int64_t>(std::round(batteryLevel * 100.0));
    }
    return State::make(percent, charging, lowPowerMode, thermalState);
}

DeviceSnapshot::State DeviceSnapshot::endState(bool lowPowerMode, std::int64_t thermalState) {
    return State::make(std::nullopt, std::nullopt, lowPowerMode, thermalState);
}

// The schema version and platform are constants here, not the fields, so what a stored record says
// about them does not reach this form.
JSONValue DeviceSnapshot::json() const {
    JSONValue::Object object;
    object.emplace("schemaVersion", std::int64_t{1});
    object.emplace("platform", "ios");
    put(object, "family", keptIfOneOf(cleanText(family, 64), families));
    put(object, "model", cleanText(model, 64));
    put(object, "modelIdentifier", cleanText(modelIdentifier, 32));
    put(object, "systemName", keptIfOneOf(cleanText(systemName, 64), systemNames));
    put(object, "systemVersion", cleanText(systemVersion, 16));
    put(object, "socModel", cleanText(socModel, 64));
    if (gpu) {
        JSONValue::Object inner;
        put(inner, "name", cleanText(gpu->name, 96));
        put(inner, "vendor", cleanText(gpu->vendor, 64));
        put(object, "gpu", nonEmpty(std::move(inner)));
    }
    if (memory) {
        JSONValue::Object inner;
        if (within<std::uint64_t>(memory->totalBytes, 1, maxMemoryBytes)) {
            inner.emplace("totalBytes", static_cast<std::int64_t>(*memory->totalBytes));
        }
        // Only the one known source word is written. The other member stands by itself, so a byte
        // count survives an unknown source.
        if (cleanText(memory->source, 64) == std::optional<std::string>(memorySource)) {
            inner.emplace("source", std::string(memorySource));
        }
        put(object, "memory", nonEmpty(std::move(inner)));
    }
    if (screen) put(object, "screen", screen->json());
    put(object, "locale", cleanLocale(locale));
    put(object, "appVersion", cleanAppVersion(appVersion));
    if (atStart) put(object, "atStart", atStart->json(true));
    // The battery is left out of the end state even when a stored record has it.
    if (atEnd) put(object, "atEnd", atEnd->json(false));
    return object;
}

JSONValue DeviceSnapshot::toJSON() const {
    JSONValue::Object object;
    object.emplace("schemaVersion", schemaVersion);
    object.emplace("platform", platform);
    put(object, "family", family);
    put(object, "model", model);
    put(object, "modelIdentifier", modelIdentifier);
    put(object, "systemName", systemName);
    put(object, "systemVersion", systemVersion);
    put(object, "socModel", socModel);
    if (gpu) {
        JSONValue::Object inner;
        put(inner, "name", gpu->name);
        put(inner, "vendor", gpu->vendor);
        // Added even when it is empty, unlike in json(), so that a present record without members
        // reads back as present.
        object.emplace("gpu", std::move(inner));
    }
    if (memory) {
        JSONValue::Object inner;
        if (memory->totalBytes) {
            // Stored forms hold signed integers; a figure past 2^63 is left out rather than
            // written negative.
            if (*memory->totalBytes <= static_cast<std::uint64_t>(INT64_MAX)) {
                inner.emplace("totalBytes", static_cast<std::int64_t>(*memory->totalBytes));
            }
        }
        put(inner, "source", memory->source);
        object.emplace("memory", std::move(inner));
    }
    if (screen) {
        JSONValue::Object inner;
        put(inner, "widthPx", screen->widthPx);
        put(inner, "heightPx", screen->heightPx);
        put(inner, "scale", screen->scale);
        put(inner, "refreshRateHz", screen->refreshRateHz);
        object.emplace("screen", std::move(inner));
    }
    put(object, "locale", locale);
    put(object, "appVersion", appVersion);
    if (atStart) object.emplace("atStart", stored(*atStart));
    if (atEnd) object.emplace("atEnd", stored(*atEnd));
    return object;
}

// Only a value that is not an object is refused with a throw, which readOrNone in the broadcast
// records catches. Missing or mistyped members turn into none or the defaults below.
DeviceSnapshot DeviceSnapshot::fromJSON(const JSONValue& value) {
    const JSONValue::Object* members = value.objectPtr();
    if (members == nullptr) throw DeviceSnapshotDecodingError();
    const Strict read{*members};
    DeviceSnapshot snapshot;
    snapshot.schemaVersion = lenient([&] { return read.integer("schemaVersion"); }).value_or(1);
    snapshot.platform = lenient([&] { return read.text("platform"); }).value_or("ios");
    snapshot.family = lenient([&] { return read.text("family"); });
    snapshot.model = lenient([&] { return read.text("model"); });
    snapshot.modelIdentifier = lenient([&] { return read.text("modelIdentifier"); });
    snapshot.systemName = lenient([&] { return read.text("systemName"); });
    snapshot.systemVersion = lenient([&] { return read.text("systemVersion"); });
    snapshot.socModel = lenient([&] { return read.text("socModel"); });
    snapshot.locale = lenient([&] { return read.text("locale"); });
    snapshot.appVersion = lenient([&] { return read.text("appVersion"); });
    snapshot.gpu = nested<Gpu>(*members, "gpu", [](const Strict& r) {
        return Gpu{r.text("name"), r.text("vendor")};
    });
    snapshot.memory = nested<Memory>(*members, "memory", [](const Strict& r) {
        Memory memory;
        if (const auto total = r.integer("totalBytes")) {
            // A negative count would turn into a huge unsigned figure in the cast, so it drops the
            // memory record as a wrong type does.
            if (*total < 0) throw WrongType{};
            memory.totalBytes = static_cast<std::uint64_t>(*total);
        }
        memory.source = r.text("source");
        return memory;
    });
    snapshot.screen = nested<Screen>(*members, "screen", [](const Strict& r) {
        return Screen{r.integer("widthPx"), r.integer("heightPx"), r.number("scale"),
                      r.number("refreshRateHz")};
    });
    snapshot.atStart = nested<State>(*members, "atStart", storedState);
    snapshot.atEnd = nested<State>(*members, "atEnd", storedState);
    return snapshot;
}

}  // namespace tolvane
