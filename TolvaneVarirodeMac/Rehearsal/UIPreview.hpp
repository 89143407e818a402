#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QScrollArea;
class QWidget;

namespace tolvane {

class FlowModel;
struct SessionParameters;
struct DeliveryFacts;

// The DEV build's picture series of screens in fixed states ("--ui-preview <folder>"): the live
// flow model is put, event by event and without the events' effects, into the consent screen
// (opened, scrolled to the end, in a 1000 pt tall window) and the notes screen (with and without
// a questionnaire after it), and each state is saved as a numbered PNG of the flow window plus a
// capture of the real window on screen. Main thread; the waits run the event loop, so the
// screens lay out and draw in between.
struct UIPreview final {
    UIPreview() = delete;

    struct Outcome {
        // Anything here fails the run (exit status 1).
        std::vector<std::string> failures;
        // Real-window captures not saved; reported, the run still passes.
        std::vector<std::string> missedCaptures;
    };

    struct Hooks {
        // Waits this long while the event loop runs; default: real time.
        std::function<void(std::chrono::milliseconds)> settle;
        // Saves the on-screen pixels of `window` as a PNG at `path`; none when saved, else why
        // not (the text inside the missed capture's parentheses).
        std::function<std::optional<std::string>(QWidget* window, const std::string& path)>
            captureWindow;
        // The "saved" lines; default: standard output.
        std::function<void(const std::string& line)> print;

        static Hooks standard();
    };

    static constexpr const char* flag = "--ui-preview";

    // The argument right after the first "--ui-preview", taken as it is; none when the option
    // is absent or last. `arguments` leaves out the program path.
    static std::optional<std::string> directory(const std::vector<std::string>& arguments);

    static Outcome run(const std::string& directory, FlowModel& model);
    static Outcome run(const std::string& directory, FlowModel& model, const Hooks& hooks);

    // What the application prints for an outcome (the standard-error lines) and its exit status.
    static int report(const Outcome& outcome, const std::function<void(const std::string&)>& err);

    // The fixed states' inputs.
    static SessionParameters consentPreview();
    static SessionParameters notesPreview();
    static DeliveryFacts deliveryPreview(bool needsQuestionnaire);

    // The first scroll area in the widget's tree, depth first; null for none.
    static QScrollArea* scrollView(QWidget* in);
};

}  // namespace tolvane
