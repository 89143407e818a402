/*
 * Streams a redeem result through `description()`, which leaves the session token out.
 */
#include "TolvaneCore/Enrollment/RedeemResult.hpp"

#include <ostream>

namespace tolvane {

std::ostream& operator<<(std::ostream& out, const RedeemResult& value) {
    return out << value.description();
}

}  // namespace tolvane
