#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

// The phone or tablet a mobile recording is made on, stored with the recording and sent as the
// "device" object of upload-create. Building a snapshot cleans every input; `json()` checks every
// member again, so nothing unchecked from a stored form reaches the wire. The desktop recorder
// never builds one.
struct DeviceSnapshot final {
    struct Screen {
        std::optional<std::int64_t> widthPx;
        std::optional<std::int64_t> heightPx;
        std::optional<double> scale;
        std::optional<double> refreshRateHz;

        friend bool operator==(const Screen&, const Screen&) = default;

        // Each field kept only within its range (1...16384 px, scale 1...4, 1...1000 Hz);
        // none when no field is left.
        std::optional<Screen> validated() const;
        std::optional<JSONValue> json() const;
    };

    struct Memory {
        std::optional<std::uint64_t> totalBytes;
        std::optional<std::string> source;

        friend bool operator==(const Memory&, const Memory&) = default;
    };

    struct Gpu {
        std::optional<std::string> name;
        std::optional<std::string> vendor;

        friend bool operator==(const Gpu&, const Gpu&) = default;
    };

    struct State {
        std::optional<std::int64_t> batteryPercent;  // 0...100
        std::optional<bool> charging;
        std::optional<bool> lowPowerMode;
        std::optional<std::int64_t> thermalState;  // 0...3

        friend bool operator==(const State&, const State&) = default;

        // A state whose out-of-range battery percent or thermal level is left out.
        static State make(std::optional<std::int64_t> batteryPercent, std::optional<bool> charging,
                          std::optional<bool> lowPowerMode,
                          std::optional<std::int64_t> thermalState);
        // The members of the device object; battery figures only when `includeBattery`.
        std::optional<JSONValue> json(bool includeBattery) const;
    };

    // The screen as the mobile recorder measures it, before validation.
    struct ScreenInput {
        std::int64_t widthPx = 0;
        std::int64_t heightPx = 0;
        double scale = 0;
        double refreshRateHz = 0;
    };

    std::int64_t schemaVersion = 1;
    std::string platform = "ios";
    std::optional<std::string> family;
    std::optional<std::string> model;
    std::optional<std::string> modelIdentifier;
    std::optional<std::string> systemName;
    std::optional<std::string> systemVersion;
    std::optional<std::string> socModel;
    std::optional<Gpu> gpu;
    std::optional<Memory> memory;
    std::optional<Screen> screen;
    std::optional<std::string> locale;
    std::optional<std::string> appVersion;
    std::optional<State> atStart;
    std::optional<State> atEnd;

    friend bool operator==(const DeviceSnapshot&, const DeviceSnapshot&) = default;

    static DeviceSnapshot make(const std::string& machine,
                               const std::optional<std::string>& simulatorIdentifier,
                               const std::string& systemName, const std::string& systemVersion,
                               std::uint64_t physicalMemoryBytes,
                               const std::optional<ScreenInput>& screen,
                               const std::optional<std::string>& locale,
                               const std::string& appVersion, const std::optional<State>& atStart);
    // `batteryLevel` is a fraction 0...1, rounded to a percent with halves away from zero.
    static State startState(double batteryLevel, std::optional<bool> charging, bool lowPowerMode,
                            std::int64_t thermalState);
    static State endState(bool lowPowerMode, std::int64_t thermalState);

    // The "device" object of upload-create: always an object with at least "schemaVersion" 1
    // and "platform" "ios"; absent or refused members are left out.
    JSONValue json() const;

    // The stored form: members named after the fields, absent ones left out.
    JSONValue toJSON() const;
    // Lenient member by member (a wrong-typed member is absent; a nested record with one
    // wrong-typed member is absent whole); applies no cleaning. Throws DeviceSnapshotDecodingError
    // only when `value` is not an object.
    static DeviceSnapshot fromJSON(const JSONValue& value);

    // Text cleaning shared by `make` and `json()`: refuses a backslash and any control, format,
    // surrogate, private-use, unassigned or separator scalar other than U+0020, trims spaces,
    // and keeps 1...`maxScalars` scalars that are not a placeholder word ("unknown", "n/a", ...).
    static std::optional<std::string> cleanText(const std::optional<std::string>& text,
                                                std::size_t maxScalars);
    static std::optional<std::string> cleanLocale(const std::optional<std::string>& text);
    static std::optional<std::string> cleanAppVersion(const std::optional<std::string>& text);
};

struct DeviceSnapshotDecodingError final : std::exception {
    const char* what() const noexcept override { return "device snapshot is not an object"; }
};

}  // namespace tolvane
