/*
 * Makes a new HTTP session with the factory's idle limit as default.
 */
#include "TolvaneCore/Transfer/URLSessionFactory.hpp"

namespace tolvane {

URLSession URLSessionFactory::makeEphemeral() {
    HttpSession::Options options;
    options.defaultIdleTimeout = requestTimeout;
    return HttpSession::make(options);
}

}  // namespace tolvane
