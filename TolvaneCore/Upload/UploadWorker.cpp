#include "TolvaneCore/Upload/UploadWorker.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "HostKit/Crypto/Base64.hpp"
#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/SHA256Hasher.hpp"

namespace tolvane {

namespace {

FileDescriptor openForReading(const std::filesystem::path& path) {
    try {
        return PosixFiles::openFile(path);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "open " + path.string());
    }
}

// Fills `into` from `fd`; the count read, short only at the end of the file.
std::size_t readVideo(int fd, std::span<std::uint8_t> into) {
    try {
        return PosixFiles::readFully(fd, into);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "read video");
    }
}

// Bytes past the announced size mean the file changed under us.
void expectEndOfFile(int fd) {
    std::uint8_t extra = 0;
    if (readVideo(fd, std::span(&extra, 1)) > 0) throw APIError("local_video_changed");
}

int percentDone(std::int64_t bytesDone, std::int64_t videoBytes) {
    return static_cast<int>(std::min<std::int64_t>(99, bytesDone * 100 / videoBytes));
}

}  // namespace

UploadWorker::UploadWorker(std::shared_ptr<const APIClient> api,
                           std::shared_ptr<SessionStore> store,
                           std::shared_ptr<PartTransport> transport, std::string appVersion,
                           std::int64_t osMajorVersion, std::shared_ptr<const TimeSource> time,
                           std::shared_ptr<GameAudioMerging> merger, std::string captureScope,
                           std::set<std::string> terminalReasons, PartValidator validatePart)
    : api_(std::move(api)),
      store_(std::move(store)),
      transport_(std::move(transport)),
      appVersion_(std::move(appVersion)),
      osMajorVersion_(osMajorVersion),
      time_(std::move(time)),
      merger_(std::move(merger)),
      captureScope_(std::move(captureScope)),
      terminalReasons_(std::move(terminalReasons)),
      validatePart_(std::move(validatePart)) {}

UploadCompletion UploadWorker::upload(
    const UploadableRecording& recording, const std::optional<std::string>& token,
    const std::filesystem::path& videoPath, const std::optional<std::string>& existingUploadId,
    bool allowCreate, const VideoOpener& openVideo, const AllocatedHandler& onAllocated,
    const PartHandler& onPart, const ProgressHandler& progress, std::stop_token stop) const {
    UploadCompletion completion =
        transfer(recording, token, videoPath, existingUploadId, allowCreate, openVideo, onAllocated,
                 onPart, progress, stop);
    if (progress) progress(100);
    return completion;
}

std::string UploadWorker::readExactly(int fd, std::int64_t count) {
    std::string bytes;
    if (count <= 0) return bytes;
    bytes.resize(static_cast<std::size_t>(count));
    const std::size_t have =
        readVideo(fd, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    if (have < bytes.size()) throw APIError("local_video_changed");  // shorter than announced
    return bytes;
}

std::pair<std::string, std::string> UploadWorker::readPart(int fd, std::int64_t count) {
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::string bytes;
    SHA256Hasher hasher;
    if (count > 0) {
        bytes.resize(static_cast<std::size_t>(count));
        auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
        for (std::size_t done = 0; done < bytes.size();) {
            const std::size_t want = std::min(chunk, bytes.size() - done);
            if (readVideo(fd, std::span(data + done, want)) < want)
                throw APIError("local_video_changed");  // shorter than announced
            hasher.update(std::span<const std::uint8_t>(data + done, want));
            done += want;
        }
    }
    const auto digest = hasher.finalize();
    return {std::move(bytes),
            Base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size()))};
}

UploadStatus UploadWorker::createUpload(const UploadableRecording& recording,
                                        const std::optional<std::string>& token,
                                        std::int64_t videoBytes,
                                        const std::stop_token& stop) const {
    throwIfCancelled(stop);
    const auto metadata =
        recording.uploadMetadata(appVersion_, osMajorVersion_, captureScope_, terminalReasons_);
    const auto device = recording.uploadDevice();
    try {
        return api_->uploadCreate(token, recording.id(), videoBytes, metadata, device,
                                  recording.audioManifest(), recording.recordingContextId(), stop);
    } catch (const APIError& error) {
        // A platform that does not know this device model still takes the
        // recording: ask once more without the device.
        if (!(error.httpStatus == 400 && error.code == "invalid_device" && device)) throw;
    }
    throwIfCancelled(stop);
    return api_->uploadCreate(token, recording.id(), videoBytes, metadata, std::nullopt,
                              recording.audioManifest(), recording.recordingContextId(), stop);
}

UploadCompletion UploadWorker::transfer(
    const UploadableRecording& recording, const std::optional<std::string>& token,
    const std::filesystem::path& videoPath, const std::optional<std::string>& existingUploadId,
    bool allowCreate, const VideoOpener& openVideo, const AllocatedHandler& onAllocated,
    const PartHandler& onPart, const ProgressHandler& progress, const std::stop_token& stop) const {
    // The announced size fixes the 8 MiB parts before anything is sent.
    const std::optional<std::int64_t> announced = recording.videoBytes();
    if (!announced || *announced <= 0) throw APIError("local_video_missing");
    const std::int64_t videoBytes = *announced;
    const std::int64_t partCount = UploadPolicy::partCount(videoBytes);
    throwIfCancelled(stop);

    // A transfer the platform still knows is resumed, so parts it holds are not sent again;
    // only without one is a new upload created.
    std::optional<UploadStatus> status;
    if (existingUploadId && UploadPolicy::isValidUploadId(*existingUploadId)) {
        status = api_->uploadStatus(token, *existingUploadId, stop);
    }
    if (!status) {
        if (!allowCreate) throw APIError("not_found", 404);
        status = createUpload(recording, token, videoBytes, stop);
    }

    // Every later request names the platform's id, not the caller's.
    const std::string uploadId = status->uploadId;
    if (onAllocated) onAllocated(uploadId);

    if (status->state == "uploaded") {
        // The platform holds the whole object already: re-hash the file so the
        // completion's composite checksum can be checked against it.
        FileDescriptor file = openForReading(videoPath);
        std::vector<std::string> partChecksums;
        partChecksums.reserve(static_cast<std::size_t>(partCount));
        for (std::int64_t n = 1; n <= partCount; ++n) {
            throwIfCancelled(stop);
            partChecksums.push_back(UploadPolicy::checksum(
                readExactly(file.get(), UploadPolicy::partLength(n, videoBytes))));
        }
        expectEndOfFile(file.get());
        file.reset();
        throwIfCancelled(stop);
        UploadCompletion completion = api_->uploadComplete(token, uploadId, stop);
        const auto composite = UploadPolicy::compositeChecksum(partChecksums);
        if (!UploadPolicy::verifiedCompletion(completion, videoBytes) || !composite ||
            completion.checksumSha256 != composite) {
            throw APIError("verification_failed");
        }
        return completion;
    }

    // The platform must cut the video as we do, or part checksums would not match.
    if (status->partSize != UploadPolicy::partSize || status->partCount != partCount) {
        throw APIError("invalid_response");
    }
    std::map<std::int64_t, UploadPartState> knownParts;
    for (const auto& part : status->parts) knownParts.insert_or_assign(part.partNumber, part);

    // One part in memory at a time (8 MiB), strictly in order; a part the platform
    // already holds with our checksum is not sent again.
    FileDescriptor file = openVideo ? openVideo() : openForReading(videoPath);
    std::int64_t bytesDone = 0;
    for (std::int64_t n = 1; n <= partCount; ++n) {
        throwIfCancelled(stop);
        const std::int64_t length = UploadPolicy::partLength(n, videoBytes);
        auto [body, checksum] = readPart(file.get(), length);
        const auto known = knownParts.find(n);
        const bool reusable = UploadPolicy::isReusable(
            known == knownParts.end() ? std::nullopt : std::optional(known->second), length,
            checksum);
        if (!reusable) {
            throwIfCancelled(stop);
            const PartGrant grant = api_->uploadPart(token, uploadId, n, checksum, stop);
            // The storage checks the body against the granted checksum; one
            // that is not ours would have it store or refuse the wrong bytes.
            const auto granted = grant.headers.find("x-amz-checksum-sha256");
            if (granted == grant.headers.end() || granted->second != checksum)
                throw APIError("invalid_response");
            if (validatePart_) validatePart_(grant.url, grant.headers);
            throwIfCancelled(stop);
            const int httpStatus =
                transport_->putPart(grant.url, grant.headers, std::move(body), stop);
            if (httpStatus < 200 || httpStatus > 299) {
                throw APIError("s3_http_" + std::to_string(httpStatus), httpStatus);
            }
        }
        body = std::string();  // release the part before the next is read
        bytesDone += length;
        const int percent = percentDone(bytesDone, videoBytes);
        if (onPart) onPart(n, percent);
        if (progress) progress(percent);
    }

    // A file that grew after its size was announced is not the file that was sent.
    expectEndOfFile(file.get());
    file.reset();

    // Only a completion the platform verified, with our size and a checksum, counts as uploaded.
    throwIfCancelled(stop);
    UploadCompletion completion = api_->uploadComplete(token, uploadId, stop);
    if (!UploadPolicy::verifiedCompletion(completion, videoBytes))
        throw APIError("verification_failed");
    return completion;
}

}  // namespace tolvane
