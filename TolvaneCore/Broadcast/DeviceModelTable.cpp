/*
 * Holds the fixed list of iPhone models and looks rows up by hardware identifier. models() owns
 * the table and find() reads it, returning a pointer into it; DeviceSnapshot::make uses that row
 * to fill in the name, chip and GPU text. The table is const once built, so lookups need no lock.
 */
#include "TolvaneCore/Broadcast/DeviceModelTable.hpp"

namespace tolvane {

// Keys are full identifiers, since neither the name nor the chip settles the rest: iPhone10,3 and
// iPhone10,6 are both an iPhone X, while iPhone14,2 and iPhone14,5 share the A15 Bionic with 5 and
// 4 GPU cores. Of two rows with the same key only one would be kept, with no error.
const std::unordered_map<std::string, DeviceModelTable::Model>& DeviceModelTable::models() {
    // A function-local static: built once, the first caller on any thread builds it and
    // concurrent first callers wait for it.
    static const std::unordered_map<std::string, Model> table{
        {"iPhone10,1", {"iPhone 8", "A11 Bionic", 3}},
        {"iPhone10,4", {"iPhone 8", "A11 Bionic", 3}},
        {"iPhone10,2", {"iPhone 8 Plus", "A11 Bionic", 3}},
        {"iPhone10,5", {"iPhone 8 Plus", "A11 Bionic", 3}},
        {"iPhone10,3", {"iPhone X", "A11 Bionic", 3}},
        {"iPhone10,6", {"iPhone X", "A11 Bionic", 3}},
        {"iPhone11,2", {"iPhone XS", "A12 Bionic", 4}},
        {"iPhone11,4", {"iPhone XS Max", "A12 Bionic", 4}},
        {"iPhone11,6", {"iPhone XS Max", "A12 Bionic", 4}},
        {"iPhone11,8", {"iPhone XR", "A12 Bionic", 4}},
        {"iPhone12,1", {"iPhone 11", "A13 Bionic", 4}},
        {"iPhone12,3", {"iPhone 11 Pro", "A13 Bionic", 4}},
        {"iPhone12,5", {"iPhone 11 Pro Max", "A13 Bionic", 4}},
        {"iPhone12,8", {"iPhone SE (2nd generation)", "A13 Bionic", 4}},
        {"iPhone13,1", {"iPhone 12 mini", "A14 Bionic", 4}},
        {"iPhone13,2", {"iPhone 12", "A14 Bionic", 4}},
        {"iPhone13,3", {"iPhone 12 Pro", "A14 Bionic", 4}},
        {"iPhone13,4", {"iPhone 12 Pro Max", "A14 Bionic", 4}},
        {"iPhone14,2", {"iPhone 13 Pro", "A15 Bionic", 5}},
        {"iPhone14,3", {"iPhone 13 Pro Max", "A15 Bionic", 5}},
        {"iPhone14,4", {"iPhone 13 mini", "A15 Bionic", 4}},
        {"iPhone14,5", {"iPhone 13", "A15 Bionic", 4}},
        {"iPhone14,6", {"iPhone SE (3rd generation)", "A15 Bionic", 4}},
        {"iPhone14,7", {"iPhone 14", "A15 Bionic", 5}},
        {"iPhone14,8", {"iPhone 14 Plus", "A15 Bionic", 5}},
        {"iPhone15,2", {"iPhone 14 Pro", "A16 Bionic", 5}},
        {"iPhone15,3", {"iPhone 14 Pro Max", "A16 Bionic", 5}},
        {"iPhone15,4", {"iPhone 15", "A16 Bionic", 5}},
        {"iPhone15,5", {"iPhone 15 Plus", "A16 Bionic", 5}},
        {"iPhone16,1", {"iPhone 15 Pro", "A17 Pro", 6}},
        {"iPhone16,2", {"iPhone 15 Pro Max", "A17 Pro", 6}},
        {"iPhone17,1", {"iPhone 16 Pro", "A18 Pro", 6}},
        {"iPhone17,2", {"iPhone 16 Pro Max", "A18 Pro", 6}},
        {"iPhone17,3", {"iPhone 16", "A18", 5}},
        {"iPhone17,4", {"iPhone 16 Plus", "A18", 5}},
        {"iPhone17,5", {"iPhone 16e", "A18", 4}},
        {"iPhone18,1", {"iPhone 17 Pro", "A19 Pro", 6}},
        {"iPhone18,2", {"iPhone 17 Pro Max", "A19 Pro", 6}},
        {"iPhone18,3", {"iPhone 17", "A19", 5}},
        {"iPhone18,4", {"iPhone Air", "A19 Pro", 5}},
    };
    return table;
}

// The pointer stays valid until static destruction at exit, because the map is never changed. An
// unlisted identifier, an empty string included, gives nullptr, which callers must expect.
const DeviceModelTable::Model* DeviceModelTable::find(const std::string& identifier) {
    const auto& table = models();
    const auto found = table.find(identifier);
    return found == table.end() ? nullptr : &found->second;
}

}  // namespace tolvane
