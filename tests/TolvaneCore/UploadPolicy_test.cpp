#include <gtest/gtest.h>

#include "TolvaneCore/UploadPolicy.hpp"

#include <string>
#include <vector>

namespace tolvane {

TEST(UploadPolicy, UploadIdSyntax) {
    struct Row {
        std::string id;
        bool valid;
    };
    const std::string edge = std::string(126, 'a') + "_-";
    const std::vector<Row> rows = {
        {"", false},
        {std::string(129, 'a'), false},
        {"abc.def", false},
        {"abc def", false},
        {"abc\xC3\xA9", false},  // é
        {std::string("ab\0c", 4), false},
        {"a", true},
        {"Az09_-", true},
        {edge, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UploadPolicy::isValidUploadId(row.id), row.valid) << "id: " << row.id;
    }
    EXPECT_EQ(edge.size(), 128u);
}

}  // namespace tolvane
