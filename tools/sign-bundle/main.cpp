// Signs application bundles with this system's bundle signature.
//
//     sign-bundle --make-key <key.pem>
//         writes a new Ed25519 private key (mode 0600) unless the file exists
//     sign-bundle --key <key.pem> [--certificate <cert.pem>] <bundle.app>...
//         signs each bundle, replacing any earlier signature
//
// The build makes a throw-away key in its own folder when no release key path
// is given; no private key ever lives in the tree.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "HostKit/Security/BundleSignature.hpp"

namespace {

int usage() {
    std::cerr << "usage: sign-bundle --make-key <key.pem>\n"
                 "       sign-bundle --key <key.pem> [--certificate <cert.pem>] <bundle.app>...\n";
    return 2;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    using tolvane::hostkit::BundleSignature;
    using tolvane::hostkit::SigningKey;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "--make-key") {
            const std::filesystem::path key = args[1];
            if (std::filesystem::exists(key)) return 0;
            std::filesystem::create_directories(key.parent_path());
            // Bundles are signed in parallel: the key appears whole under its
            // name or not at all, and the first one made wins.
            const std::filesystem::path draft =
                key.string() + ".draft-" + std::to_string(::getpid());
            std::filesystem::remove(draft);
            SigningKey::generate().writePEM(draft);
            std::error_code linked;
            std::filesystem::create_hard_link(draft, key, linked);
            std::filesystem::remove(draft);
            if (linked && !std::filesystem::exists(key)) throw std::system_error(linked);
            return 0;
        }
        std::optional<std::string> keyPath;
        std::optional<std::string> certificate;
        std::vector<std::string> bundles;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--key" && i + 1 < args.size()) {
                keyPath = args[++i];
            } else if (args[i] == "--certificate" && i + 1 < args.size()) {
                certificate = readFile(args[++i]);
            } else if (args[i].starts_with("--")) {
                return usage();
            } else {
                bundles.push_back(args[i]);
            }
        }
        if (!keyPath || bundles.empty()) return usage();
        const SigningKey key = SigningKey::readPEM(*keyPath);
        for (const auto& bundle : bundles) BundleSignature::sign(bundle, key, certificate);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "sign-bundle: " << error.what() << "\n";
        return 1;
    }
}
