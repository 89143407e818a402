// Parsing a 256 KiB platform reply: JSONValue::parse (SAX into our own
// tree) beside nlohmann::json::parse (its own DOM) on the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace {

// An enrollment-like reply: nested objects, ids, texts with non-ASCII and
// escapes, integers, doubles and booleans, grown to at least 256 KiB.
const std::string& reply() {
    static const std::string bytes = [] {
        using tolvane::JSONValue;
        JSONValue::Array items;
        std::string text;
        for (int i = 0; text.size() < 256 * 1024; ++i) {
            items.push_back(JSONValue(JSONValue::Object{
                {"id", "c0ffee00-0000-4000-8000-" + std::to_string(100000000000 + i)},
                {"index", i},
                {"score", i * 0.37},
                {"active", i % 3 == 0},
                {"title", "Session " + std::to_string(i) + " \u2014 pr\u00e1tica \"livre\"\n"},
                {"tags", JSONValue::Array{"a", "b", JSONValue()}},
                {"limits", JSONValue::Object{{"minimumActiveSeconds", 900}, {"maxPauses", 3}}},
            }));
            if (i % 64 == 0) {
                text = JSONValue(JSONValue::Object{{"success", true}, {"items", items}}).encoded();
            }
        }
        return JSONValue(JSONValue::Object{{"success", true}, {"items", items}}).encoded();
    }();
    return bytes;
}

void BM_JSONValueParse(benchmark::State& state) {
    const std::string& bytes = reply();
    for (auto _ : state) {
        tolvane::JSONValue value = tolvane::JSONValue::parse(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_JSONValueParse);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& bytes = reply();
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
