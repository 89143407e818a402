/*
 * Converts feedback times between the millisecond time point used in memory, the stored count of
 * seconds from 2001 and ISO 8601 text. The readers give no value for input they cannot take. The
 * text reader checks the layout by position first and only then does its own calendar arithmetic.
 */
#include "TolvaneCore/Feedback/FeedbackTime.hpp"

#include <cmath>
#include <cstdio>

#include "HostKit/Text/CLocaleNumber.hpp"

namespace tolvane::feedback_time {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last in its year, and January and February
    // belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero; the shift by 399 makes it round down, so y = -1 (January of
    // year 0000) gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
    // gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digitsAt(const std::string& s, std::size_t pos, std::size_t count, int& out) {
    // Tested before any character is read, so a caller may ask for digits past the end and just
    // gets false.
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

JSONValue storedJSON(FeedbackTime t) {
    // The subtraction happens in whole milliseconds, before the conversion to double: 978307205250
    // is stored as 5.25.
    return JSONValue(static_cast<double>(unixMs(t) - referenceUnixMs) / 1000.0);
}

std::optional<FeedbackTime> fromStoredJSON(const JSONValue& value) {
    double seconds = 0;
    if (value.kind() == JSONValue::Kind::integer) {
        seconds = static_cast<double>(*value.int64Value());
    } else if (value.kind() == JSONValue::Kind::number) {
        auto i = value.int64Value();
        if (i) {
            seconds = static_cast<double>(*i);
        } else {
            // The tree offers no double accessor: read its written literal back in the C
            // locale.
            const std::optional<double> read = CLocaleNumber::read(value.encoded());
            if (!read) return std::nullopt;
            seconds = *read;
        }
    } else {
        return std::nullopt;
    }
    // About +-292,000 years fit in 64-bit milliseconds; anything near that is
    // not a time this system wrote.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) return std::nullopt;
    // Rounds because a fraction such as 0.001 has no exact binary form, and truncating could lose
    // a millisecond.
    return fromUnixMs(std::llround(seconds * 1000.0) + referenceUnixMs);
}

std::string iso8601(FeedbackTime t) {
    using namespace std::chrono;
    // Rounding down keeps the time of day non-negative before 1970: -1 ms becomes 23:59:59.999 on
    // 1969-12-31.
    const auto days = floor<std::chrono::days>(t);
    const year_month_day ymd{days};
    const hh_mm_ss<milliseconds> time{t - days};
    char buffer[40];
    std::snprintf(
        buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return buffer;
}

std::optional<FeedbackTime> readISO8601(const std::string& s) {
    int year, month, day, hour, minute, second;
    // The length test stands before the fixed indexes, so none of them can reach past the end.
    if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
        s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digitsAt(s, 11, 2, hour) || s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
        !digitsAt(s, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int64_t millis = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        int scale = 100;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // `scale` runs 100, 10, 1, 0, so digits after the third are consumed but add nothing:
            // .2509 gives 250.
            millis += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    std::int64_t offsetMinutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetMinutes = sign * (oh * 60 + om);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted because local time is ahead of UTC by that much: 12:00+02:00 gives
    // 120 minutes and so 10:00 UTC.
    const std::int64_t seconds =
        days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return fromUnixMs(seconds * 1000 + millis);
}

}  // namespace tolvane::feedback_time
