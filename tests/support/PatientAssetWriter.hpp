#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "HostKit/Media/AssetWriter.hpp"

namespace tolvane::test {

// Wraps an asset writer and, asked whether an input is ready, waits until it
// is instead of answering no. Tests and benchmarks that feed media faster than
// real time then lose nothing to the encoder's back-pressure.
class PatientAssetWriter final : public AssetWriter {
public:
    explicit PatientAssetWriter(std::unique_ptr<AssetWriter> inner) : inner_(std::move(inner)) {}

    bool canAddInput(const AssetWriterInputSettings& s) const override {
        return inner_->canAddInput(s);
    }
    InputId addInput(const AssetWriterInputSettings& s) override { return inner_->addInput(s); }
    bool startWriting() override { return inner_->startWriting(); }
    void startSession(std::int64_t t) override { inner_->startSession(t); }
    bool isReadyForMoreMediaData(InputId input) const override {
        while (!inner_->isReadyForMoreMediaData(input)) {
            if (inner_->status() != AssetWriterStatus::writing) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool append(InputId input, const SampleBuffer& s) override {
        return isReadyForMoreMediaData(input) && inner_->append(input, s);
    }
    void markAsFinished(InputId input) override { inner_->markAsFinished(input); }
    void endSession(std::int64_t t) override { inner_->endSession(t); }
    void finishWriting(std::function<void()> completion) override {
        inner_->finishWriting(std::move(completion));
    }
    void cancelWriting() override { inner_->cancelWriting(); }
    AssetWriterStatus status() const override { return inner_->status(); }
    std::optional<AssetWriterError> error() const override { return inner_->error(); }

private:
    std::unique_ptr<AssetWriter> inner_;
};

}  // namespace tolvane::test
