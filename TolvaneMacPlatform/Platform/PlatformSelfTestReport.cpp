/*
 * Writes a self-test report as one JSON line and reads such a report back. Writing appends to a
 * single string, from the report down to each step's facts, and a text that cannot be encoded
 * unwinds the whole of it through a private exception. Reading checks that a field is present and
 * has the right type before copying it, and throws at the first mismatch. Neither direction works
 * out the report's ok from its steps; it is carried as given.
 */
#include "TolvaneMacPlatform/Platform/PlatformSelfTestReport.hpp"

#include "HostKit/Json/JSONWriter.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane {

namespace {

struct EncodingFailed {};

// The report line escapes "/" as well, as the line's readers expect.
void appendString(std::string& out, const std::string& text) {
    if (!Unicode::isValidUTF8(text)) throw EncodingFailed{};
    out += JSONWriter::quoted(text, /*escapeSlash=*/true);
}

void appendStep(std::string& out, const PlatformSelfTestReport::Step& step) {
    // Keys in ascending order: error, facts, ms, name, ok.
    out += '{';
    // A step without an error gets no error key, which reads back as an empty optional. Step x,
    // passed in 5 ms with fact a = b, gives {"facts":{"a":"b"},"ms":5,"name":"x","ok":true}.
    if (step.error) {
        out += "\"error\":";
        appendString(out, *step.error);
        out += ',';
    }
    out += "\"facts\":{";
    bool first = true;
    for (const auto& [key, value] : step.facts) {  // std::map: sorted by byte order
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendString(out, value);
    }
    out += "},\"ms\":";
    out += std::to_string(step.ms);
    out += ",\"name\":";
    appendString(out, step.name);
    out += ",\"ok\":";
    out += step.ok ? "true" : "false";
    out += '}';
}

[[noreturn]] void invalid(const std::string& what) {
    throw APIError("invalid_response", std::nullopt, std::nullopt, JSONValue(what));
}

}  // namespace

std::string PlatformSelfTestReport::json() const {
    try {
        std::string out = "{\"ok\":";
        out += ok ? "true" : "false";
        out += ",\"steps\":[";
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i > 0) out += ',';
            appendStep(out, steps[i]);
        }
        out += "]}";
        return out;
    } catch (const EncodingFailed&) {
        // The partly built text is dropped, so the line is still valid JSON, and it says false
        // even if ok was true. It has no steps, so fromJSON rejects it.
        return "{\"ok\":false}";
    }
}

PlatformSelfTestReport::Step PlatformSelfTestReport::Step::fromJSON(const JSONValue& value) {
    Step step;
    const auto name = value["name"];
    const auto ok = value["ok"];
    const auto ms = value["ms"];
    const auto facts = value["facts"];
    // The dereferences further down rely on these four checks having passed.
    if (!name || !name->stringValue()) invalid("step name");
    if (!ok || !ok->boolValue()) invalid("step ok");
    if (!ms || !ms->int64Value()) invalid("step ms");
    if (!facts || !facts->objectPtr()) invalid("step facts");
    step.name = *name->stringValue();
    step.ok = *ok->boolValue();
    step.ms = *ms->int64Value();
    for (const auto& [key, fact] : *facts->objectPtr()) {
        const auto text = fact.stringValue();
        if (!text) invalid("step fact");
        step.facts.emplace(key, *text);
    }
    if (const auto error = value["error"]; error && !error->isNull()) {
        if (!error->stringValue()) invalid("step error");
        step.error = error->stringValue();
    }
    return step;
}

PlatformSelfTestReport PlatformSelfTestReport::fromJSON(const JSONValue& value) {
    PlatformSelfTestReport report;
    const auto ok = value["ok"];
    const auto steps = value["steps"];
    if (!ok || !ok->boolValue()) invalid("ok");
    if (!steps || !steps->arrayPtr()) invalid("steps");
    report.ok = *ok->boolValue();
    // A bad step throws out of the loop, so no partial report is returned.
    for (const auto& step : *steps->arrayPtr()) report.steps.push_back(Step::fromJSON(step));
    return report;
}

}  // namespace tolvane
