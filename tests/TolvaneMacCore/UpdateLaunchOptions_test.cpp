/*
 * Checks how a command line and a bundle id become an UpdateLaunchOptions value, made of an update
 * source and an optional self-test harness. Each row hands its arguments to parse() and compares
 * the whole result, so a wrongly kept harness fails as surely as a wrong source.
 */
#include "TolvaneMacCore/Update/UpdateLaunchOptions.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {
namespace {

using Args = std::vector<std::string>;
const std::string catalog = "http://127.0.0.1:8090/latest.json";

TEST(UpdateLaunchOptions, Table) {
    // Built by the same call that judges development catalogs, so the rows compare against a
    // source from the accepted URL.
    const auto devSource = UpdateSource::developmentCatalog(catalog, BuildMetadata::devBundleId);
    const UpdateLaunchOptions::Harness harness{"/tmp/root", "/tmp/result.json"};
    struct Row {
        const char* what;
        std::optional<std::string_view> bundle;
        Args arguments;
        UpdateLaunchOptions expected;
    };
    const Args full = {
        "app",       "--dev-update-catalog",     catalog,           "--update-selftest-root",
        "/tmp/root", "--update-selftest-result", "/tmp/result.json"};
    // An option takes the next argument as its value unless that starts with two dashes. The first
    // catalog option decides: a refused localhost URL is not replaced by the valid one after it. A
    // refused catalog also drops a complete harness, while an incomplete harness, or one with a
    // relative root such as tmp/root or -x, leaves the accepted catalog in force.
    const std::vector<Row> rows = {
        {"release ignores options",
         BuildMetadata::releaseBundleId,
         full,
         {UpdateSource::production(), std::nullopt}},
        {"no bundle id", std::nullopt, full, {UpdateSource::production(), std::nullopt}},
        {"dev without options", BuildMetadata::devBundleId, {"app"}, {}},
        {"dev with everything", BuildMetadata::devBundleId, full, {devSource, harness}},
        {"catalog last", BuildMetadata::devBundleId, {"app", "--dev-update-catalog"}, {}},
        {"catalog then option",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog", "--update-selftest-root", "/tmp/root"},
         {}},
        {"first catalog counts",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog", "http://localhost:8090/x.json", "--dev-update-catalog",
          catalog},
         {}},
        {"no result",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog", catalog, "--update-selftest-root", "/tmp/root"},
         {devSource, std::nullopt}},
        {"relative root",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog", catalog, "--update-selftest-root", "tmp/root",
          "--update-selftest-result", "/tmp/result.json"},
         {devSource, std::nullopt}},
        {"refused catalog, valid harness",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog", "https://127.0.0.1:8090/x.json", "--update-selftest-root",
          "/tmp/root", "--update-selftest-result", "/tmp/r.json"},
         {}},
        {"joined with =",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog=" + catalog},
         {}},
        {"single-dash value accepted",
         BuildMetadata::devBundleId,
         {"app", "--dev-update-catalog", catalog, "--update-selftest-root", "-x",
          "--update-selftest-result", "/r"},
         {devSource, std::nullopt}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UpdateLaunchOptions::parse(row.arguments, row.bundle), row.expected) << row.what;
    }
}

}  // namespace
}  // namespace tolvane
