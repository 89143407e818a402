/*
 * Holds two fixed text codes as compile-time constants, without any state.
 */
#pragma once

namespace tolvane {

class RecorderSession {
public:
    static constexpr const char* codeFormat = "code_format";
    static constexpr const char* serverUnsupported = "server_unsupported";
};

}  // namespace tolvane
