// The UI preview's picture series through the real screens (offscreen), its refusals, and the
// flow window pictures it takes. The series' pictures stay in the build folder.
#include "TolvaneVarirodeMac/Rehearsal/UIPreview.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TolvaneVarirodeMac/App/MainWindow.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Rehearsal/WindowSnapshot.hpp"
#include "TolvaneVarirodeMac/Screens/Strings.hpp"
#include "tests/TolvaneVarirodeMac/OffscreenApplication.hpp"
#include "tests/TolvaneVarirodeMac/ShellFakes.hpp"
#include "tests/support/Sandbox.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QDialog>
#include <QImage>
#include <QScrollArea>

namespace tolvane {
namespace {

using namespace shell_test;

// A flow model over the built-in platform with fake seams, shown in the application's window.
class PreviewHarness {
public:
    PreviewHarness() {
        test_support::offscreenApplication();
        FlowModel::Services s;
        s.isDev = true;
        s.endpoint = MacEndpoint{MacEndpoint::StandIn{}};
        s.clock = std::make_shared<QueueClock>(queue);
        s.queue = queue;
        s.tasks = tasks;
        s.permissions = permissions;
        s.workspace = workspace;
        s.effects = effects;
        model = std::make_unique<FlowModel>(std::move(s),
                                            PermissionSnapshot{false, MicrophoneState::denied}, 3);
        window = std::make_unique<MainWindow>(*model, nullptr);
        window->resize(720, 560);
    }

    UIPreview::Hooks hooks() {
        UIPreview::Hooks h = UIPreview::Hooks::standard();
        h.print = [this](const std::string& line) { printed.push_back(line); };
        return h;
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ManualTaskRunner> tasks = std::make_shared<ManualTaskRunner>();
    std::shared_ptr<ScriptedPermissions> permissions = std::make_shared<ScriptedPermissions>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeEffects> effects = std::make_shared<FakeEffects>();
    std::unique_ptr<FlowModel> model;
    std::unique_ptr<MainWindow> window;
    std::vector<std::string> printed;
};

const std::vector<std::string> pictureNames = {
    "01-terms-opening", "02-terms-scrolled-to-end", "03-terms-tall-window",
    "04-notes-with-questionnaire", "05-notes-without-questionnaire"};

bool isOpaque(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(argb.pixel(x, y)) != 255) return false;
        }
    }
    return true;
}

TEST(UIPreview, DirectoryIsTheArgumentAfterTheFirstFlag) {
    using Args = std::vector<std::string>;
    struct Row {
        Args arguments;
        std::optional<std::string> directory;
    };
    const std::vector<Row> rows = {
        {{}, std::nullopt},
        {{"--ui-preview"}, std::nullopt},
        {{"--ui-preview", "/tmp/a"}, "/tmp/a"},
        {{"--ui-preview", "/tmp/a", "--ui-preview", "/tmp/b"}, "/tmp/a"},
        {{"--ui-preview", "--flow-selftest"}, "--flow-selftest"},
        {{"--record-selftest", "--ui-preview", "out"}, "out"},
    };
    for (const Row& row : rows) EXPECT_EQ(UIPreview::directory(row.arguments), row.directory);
}

TEST(UIPreview, SavesTheFivePicturesOfTheConsentAndNotesScreens) {
    // The preview's texts are Portuguese; so are the screens' own.
    Strings::install(Strings::load(
        std::filesystem::path(TOLVANE_SOURCE_DIR) / "TolvaneVarirodeMac" / "Resources", "pt",
        std::locale::classic()));
    PreviewHarness h;
    h.window->show();
    const std::filesystem::path folder =
        std::filesystem::path(TOLVANE_UI_PREVIEW_DIR) / "nested" / "folder";
    std::filesystem::remove_all(TOLVANE_UI_PREVIEW_DIR);

    const UIPreview::Outcome outcome = UIPreview::run(folder.string(), *h.model, h.hooks());

    EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
    ASSERT_EQ(h.printed.size(), 5u);
    for (std::size_t i = 0; i < pictureNames.size(); ++i) {
        SCOPED_TRACE(pictureNames[i]);
        const QImage picture(
            QString::fromStdString((folder / (pictureNames[i] + ".png")).string()));
        ASSERT_FALSE(picture.isNull());
        EXPECT_TRUE(isOpaque(picture));
        // The picture has the window's size in pixels (a scale of 1 offscreen); from the third
        // on the window is 1000 pt tall.
        EXPECT_EQ(h.printed[i], "saved " + pictureNames[i] + " (" +
                                    std::to_string(picture.width()) + "x" +
                                    std::to_string(picture.height()) + " pt)");
        if (i >= 2) {
            EXPECT_EQ(picture.height(), 1000);
        }
    }
    EXPECT_EQ(h.printed[2], "saved 03-terms-tall-window (720x1000 pt)");
    // Qt's offscreen windows have no window number to read back from the screen.
    ASSERT_EQ(outcome.missedCaptures.size(), 5u);
    EXPECT_EQ(outcome.missedCaptures[0], "01-terms-opening-screen.png (no window number)");

    // The flow went through the two screens and came back to the code, running only the
    // effects of the ordinary back events (no send, no redeem).
    const auto& log = h.model->stageLog();
    EXPECT_NE(std::find(log.begin(), log.end(), FlowStage::consent), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), FlowStage::notes), log.end());
    EXPECT_EQ(h.model->flow().stage(), FlowStage::accessCode);
    EXPECT_TRUE(h.model->previewing);
    EXPECT_EQ(std::count(h.effects->calls.begin(), h.effects->calls.end(), "sendRecordings"), 0);

    // The notes screen says whether a questionnaire follows.
    const QImage withQuestionnaire(
        QString::fromStdString((folder / "04-notes-with-questionnaire.png").string()));
    const QImage without(
        QString::fromStdString((folder / "05-notes-without-questionnaire.png").string()));
    EXPECT_NE(withQuestionnaire, without);

    std::vector<std::string> lines;
    EXPECT_EQ(UIPreview::report(outcome, [&](const std::string& l) { lines.push_back(l); }), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ui-preview: optional real-window captures not saved: "
                             "01-terms-opening-screen.png (no window number), 02-",
                             0),
              0u);
}

TEST(UIPreview, RefusalsAndMissingPictures) {
    test::Sandbox sandbox;
    {
        // A file where the folder should be: one failure, nothing else happens.
        PreviewHarness h;
        std::ofstream(sandbox.path() / "taken") << "x";
        const std::string directory = (sandbox.path() / "taken" / "pictures").string();
        const auto outcome = UIPreview::run(directory, *h.model, h.hooks());
        ASSERT_EQ(outcome.failures.size(), 1u);
        EXPECT_EQ(
            outcome.failures[0].rfind("cannot use the output directory " + directory + ": ", 0),
            0u);
        EXPECT_FALSE(h.model->previewing);
        EXPECT_TRUE(h.printed.empty());
    }
    {
        // No window shown: every picture but the tall one (which needs a window) fails.
        PreviewHarness h;
        auto hooks = h.hooks();
        hooks.settle = [](std::chrono::milliseconds) { QCoreApplication::processEvents(); };
        const auto outcome = UIPreview::run(sandbox.path().string(), *h.model, hooks);
        const std::vector<std::string> expected = {
            "no picture could be taken for 01-terms-opening",
            "no picture could be taken for 02-terms-scrolled-to-end",
            "no picture could be taken for 04-notes-with-questionnaire",
            "no picture could be taken for 05-notes-without-questionnaire"};
        EXPECT_EQ(outcome.failures, expected);
        EXPECT_TRUE(h.printed.empty());
        std::vector<std::string> lines;
        EXPECT_EQ(UIPreview::report(outcome, [&](const std::string& l) { lines.push_back(l); }), 1);
        EXPECT_EQ(lines.front(),
                  "ui-preview FAILED: no picture could be taken for 01-terms-opening");
    }
    {
        // A flow that stands elsewhere (here on the consent screen, where a permissions event
        // moves nothing) is given up after 100 polls.
        PreviewHarness h;
        h.window->show();
        h.model->previewApply(flow_event::Permissions{{true, MicrophoneState::authorized}});
        h.model->previewApply(flow_event::CodeRedeemed{UIPreview::consentPreview()});
        ASSERT_EQ(h.model->flow().stage(), FlowStage::consent);
        int polls = 0;
        auto hooks = h.hooks();
        hooks.settle = [&](std::chrono::milliseconds) { ++polls; };
        const auto outcome = UIPreview::run(sandbox.path().string(), *h.model, hooks);
        EXPECT_EQ(polls, 100);
        EXPECT_EQ(outcome.failures,
                  std::vector<std::string>{"flow did not reach the code screen (stage consent)"});
    }
    if (::getuid() != 0) {
        PreviewHarness h;
        const auto readOnly = sandbox.path() / "read-only";
        std::filesystem::create_directories(readOnly);
        std::filesystem::permissions(
            readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        const auto outcome = UIPreview::run(readOnly.string(), *h.model, h.hooks());
        EXPECT_EQ(outcome.failures,
                  std::vector<std::string>{"the output directory " + readOnly.string() +
                                           " is not writable"});
        std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
    }
}

TEST(UIPreview, ScrollViewIsTheFirstScrollAreaDepthFirst) {
    test_support::offscreenApplication();
    QWidget root;
    auto* box = new QWidget(&root);
    auto* inner = new QScrollArea(box);
    auto* later = new QScrollArea(&root);
    EXPECT_EQ(UIPreview::scrollView(&root), inner);
    EXPECT_EQ(UIPreview::scrollView(later), later);
    QWidget empty;
    EXPECT_EQ(UIPreview::scrollView(&empty), nullptr);
    EXPECT_EQ(UIPreview::scrollView(nullptr), nullptr);
}

TEST(WindowSnapshot, TheLargestOrdinaryVisibleWindowIsPictured) {
    test_support::offscreenApplication();
    QWidget small;
    small.resize(300, 200);
    QWidget first;
    first.resize(400, 300);
    QWidget second;
    second.resize(300, 400);
    QDialog dialog;  // larger, but a transient window never is the flow window
    dialog.resize(900, 900);
    QWidget hidden;
    hidden.resize(1000, 1000);
    for (QWidget* w : {&small, &first, &second, static_cast<QWidget*>(&dialog)}) w->show();
    EXPECT_EQ(WindowSnapshot::flowWindow(), &first);  // equal areas: the earlier one

    // A dark window's picture sits on the dark grey, a light one's on the light grey; both
    // opaque, at the window's size.
    for (const bool dark : {true, false}) {
        QWidget window;
        window.setAttribute(Qt::WA_TranslucentBackground);
        window.setAutoFillBackground(false);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, dark ? QColor(20, 20, 20) : QColor(240, 240, 240));
        window.setPalette(palette);
        window.resize(64, 48);
        const auto png = WindowSnapshot::png(&window);
        ASSERT_TRUE(png);
        const QImage image = QImage::fromData(*png, "PNG");
        EXPECT_EQ(image.size(), QSize(64, 48));
        EXPECT_TRUE(isOpaque(image));
        const int grey = qRed(image.pixel(10, 10));
        EXPECT_EQ(grey, dark ? 30 : 236) << dark;
    }

    QWidget thin;
    thin.resize(1, 300);
    EXPECT_FALSE(WindowSnapshot::png(&thin));
    EXPECT_FALSE(WindowSnapshot::png(nullptr));
}

}  // namespace
}  // namespace tolvane
