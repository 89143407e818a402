/*
 * Decides whether an application bundle can be replaced where it stands, and replaces it by
 * exchanging two directory entries. The preflight only asks the file system and changes nothing;
 * swap then works through descriptors of the two parent folders. Because conditions can change
 * between the two calls, swap maps the matching errno values to the same moveToApplications
 * answer.
 */
#include "TolvaneMacPlatform/Update/AtomicUpdateBundleSwap.hpp"

#include <cerrno>
#include <system_error>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/DirectoryIdentity.hpp"
#include "HostKit/Files/Exchange.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneMacPlatform/Game/GameFiles.hpp"

namespace tolvane {

bool AtomicUpdateBundleSwap::isTranslocated(const std::filesystem::path& url) {
    const auto parent = url.parent_path();
    const auto grandparent = parent.parent_path();
    const auto greatGrandparent = grandparent.parent_path();
    // All three levels have to match, so an ordinary folder named "d" is not enough: for
    // /x/AppTranslocation/<UUID>/d/App.app they are "d", the UUID and "AppTranslocation".
    return parent.filename() == "d" && UUID::parse(grandparent.filename().string()).has_value() &&
           greatGrandparent.filename() == "AppTranslocation";
}

void AtomicUpdateBundleSwap::preflight(const std::filesystem::path& application) const {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(application, error);
    // When the path cannot be resolved, it is judged as it was given.
    const bool translocated = isTranslocated(error ? application : resolved);
    const bool writable = PrivatePlaces::isWritable(application) &&
                          PrivatePlaces::isWritable(application.parent_path());
    const auto readOnly = PrivatePlaces::isOnReadOnlyVolume(application);
    // An empty answer about the volume counts as a refusal, just like a read-only one.
    if (!readOnly || *readOnly || !writable || translocated) {
        throw UpdateInstallError(UpdateInstallError::Code::moveToApplications);
    }
}

void AtomicUpdateBundleSwap::swap(const std::filesystem::path& running,
                                  const std::filesystem::path& replacement,
                                  const DirectoryIdentity& expected) const {
    FileDescriptor runningParent;
    FileDescriptor replacementParent;
    try {
        runningParent = PosixFiles::openDirectory(running.parent_path());
        replacementParent = PosixFiles::openDirectory(replacement.parent_path());
    } catch (const std::system_error& failure) {
        throw GameFiles::error(failure.code().value(), GameErrorCode::unsafePath);
    }
    // Looked at through the folder the exchange goes through, right before it.
    if (DirectoryIdentity::at(replacementParent.get(), replacement.filename().string()) !=
        expected) {
        throw UpdateInstallError(UpdateInstallError::Code::failed);
    }
    // Each side is an open folder plus a name, so a parent path that comes to lead elsewhere after
    // the opening does not change which folders take part.
    const int error =
        Exchange::exchangeAt(runningParent.get(), running.filename().string(),
                             replacementParent.get(), replacement.filename().string());
    if (error == 0) return;
    if (error == EACCES || error == EPERM || error == EROFS || error == ENOTSUP || error == EXDEV) {
        throw UpdateInstallError(UpdateInstallError::Code::moveToApplications);
    }
    throw UpdateInstallError(UpdateInstallError::Code::failed);
}

}  // namespace tolvane
