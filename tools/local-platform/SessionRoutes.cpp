#include "LocalPlatform.hpp"

namespace tolvane::localplatform {

// Session endpoints (redeem, enrollment, consent, installed, events, submit).
// Filled in with the enrollment work; until then these paths answer 404.
void registerSessionRoutes(LocalPlatform& /*platform*/) {}

}  // namespace tolvane::localplatform
