#include "LocalPlatform.hpp"

namespace tolvane::localplatform {

// Questionnaire, questionnaire-answers and ratings endpoints. Filled in with
// the questionnaire work; until then these paths answer 404.
void registerFeedbackRoutes(LocalPlatform& /*platform*/) {}

}  // namespace tolvane::localplatform
