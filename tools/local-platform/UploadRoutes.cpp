#include "LocalPlatform.hpp"

namespace tolvane::localplatform {

// Upload endpoints and the object-storage PUT (being written).
void registerUploadRoutes(LocalPlatform& /*platform*/) {}

}  // namespace tolvane::localplatform
