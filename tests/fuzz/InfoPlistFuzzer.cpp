// libFuzzer target for the Info.plist reader: any byte string is the
// property list of a downloaded game bundle (XML or binary). No answer is
// the expected refusal.
#include <cstdint>

#include "HostKit/Bundle/InfoPlistStrings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tolvane::hostkit::parseInfoPlistStrings(data, size);
    return 0;
}
