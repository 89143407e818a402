/*
 * Drives the live flow model through fixed screens and saves a picture of each, collecting
 * problems in an Outcome. run first brings the flow to the code screen, then applies events built
 * from the preview functions, settles so that the event loop can lay out and draw, and saves. The
 * waits, the on-screen capture and the printed lines go through Hooks, so a caller can replace
 * them. Failures and missed captures are kept apart, because report lets just the failures decide
 * the exit status.
 */
#include "TolvaneVarirodeMac/Rehearsal/UIPreview.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "HostKit/Capture/WindowPicture.hpp"
#include "HostKit/Files/AtomicFile.hpp"
#include "HostKit/Files/DirectoryIdentity.hpp"
#include "TolvaneMacCore/Flow/DeliveryFacts.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"
#include "TolvaneVarirodeMac/Rehearsal/WindowSnapshot.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

namespace tolvane {

namespace {

namespace fe = flow_event;

// Runs a nested event loop until the timer quits it, so layout, painting and queued events go on
// during the wait; a plain sleep on this thread would leave the screens undrawn.
void pumpFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// The window's own X window, read back from the screen. Other window systems (and Qt's
// offscreen platform) give no window number to read.
std::optional<std::string> captureOnScreen(QWidget* window, const std::string& path) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return "no window number";
    const auto picture = hostkit::captureWindow(static_cast<std::uint32_t>(window->winId()));
    if (!picture) return "the window could not be read from the screen";
    // QImage uses the picture's buffer without copying it, so picture must stay alive until the
    // save is done. The row length is width * 4 because a pixel takes four bytes: a window 400
    // pixels wide has rows of 1600 bytes.
    const QImage image(picture->bgrx.data(), static_cast<int>(picture->width),
                       static_cast<int>(picture->height), static_cast<int>(picture->width) * 4,
                       QImage::Format_RGB32);
    if (!image.save(QString::fromStdString(path), "PNG")) return "the capture could not be written";
    return std::nullopt;
}

URL link(const char* text) { return *URL::parse(text); }

// A 30-minute session of the test game, not installed, without a cap.
SessionParameters previewSession(std::string participationId, SessionReadiness readiness) {
    SessionParameters session;
    session.participationId = std::move(participationId);
    session.codeName = "Preview";
    session.gameName = "Tolvane Test Game";
    session.isOnboarding = false;
    session.requiredMs = 1'800'000;
    session.capMs = 0;
    session.readiness = readiness;
    session.isInstalled = false;
    return session;
}

}  // namespace

UIPreview::Hooks UIPreview::Hooks::standard() {
    Hooks hooks;
    hooks.settle = pumpFor;
    hooks.captureWindow = captureOnScreen;
    hooks.print = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        // Flushed at once so that progress shows during the run even when standard output is a
        // pipe or a file, which is buffered in blocks.
        std::fflush(stdout);
    };
    return hooks;
}

std::optional<std::string> UIPreview::directory(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != flag) continue;
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

SessionParameters UIPreview::consentPreview() {
    ConsentRequest consent;
    // Plain links to this machine that the preview never opens.
    consent.documents = {
        {"nda", "3", "Acordo de Confidencialidade", link("http://127.0.0.1:8090/pt/nda")},
        {"terms", "2", "Termos de Participação", link("http://127.0.0.1:8090/pt/terms")},
    };
    // The ids nda and terms repeat those of the two documents above; the other four boxes have no
    // document. The double asterisks are part of the text.
    consent.boxes = {
        {"nda",
         "Li e aceito o **Acordo de Confidencialidade** e concordo em não divulgar o jogo, suas "
         "telas, sua jogabilidade nem qualquer detalhe do teste, nem antes, nem durante, nem "
         "depois da sessão, até que o estúdio o lance ao público."},
        {"terms",
         "Li e aceito os **Termos de Participação**, incluindo as regras de uso do material "
         "gravado, o prazo de guarda das gravações e o direito de pedir a exclusão delas a "
         "qualquer momento."},
        {"screen",
         "Concordo que o gravador capture a **tela do jogo** e o **som do jogo** durante toda a "
         "sessão, mesmo quando o jogo estiver em segundo plano ou em pausa."},
        {"mic",
         "Concordo que o gravador capture a **minha voz pelo microfone** enquanto eu jogo e "
         "comento, e entendo que essa gravação será ouvida pela equipe do estúdio."},
        {"privacy",
         "Entendo que **não devo mostrar dados pessoais** (nome, e-mail, endereço) na tela "
         "durante a gravação."},
        {"adult",
         "Confirmo que tenho **18 anos ou mais** e que sou a pessoa que recebeu este código de "
         "acesso."},
    };
    // Agrees with the session's requiredMs: 30 * 60 * 1000 = 1'800'000.
    consent.durationMinutes = 30;
    consent.contextKey = "preview";

    SessionParameters session = previewSession("preview", SessionReadiness::needsConsent);
    session.consent = std::move(consent);
    return session;
}

SessionParameters UIPreview::notesPreview() {
    SessionParameters session = previewSession("preview-n", SessionReadiness::stepsPending);
    session.deliveryPending = true;
    return session;
}

DeliveryFacts UIPreview::deliveryPreview(bool needsQuestionnaire) {
    DeliveryFacts facts;
    facts.isOnboarding = false;
    facts.receiptId = "preview-receipt";
    facts.acceptedActiveMs = 60'000;
    facts.minimumActiveMs = 0;
    facts.minimumReached = false;
    facts.uploaded = 0;
    facts.submitted = true;
    facts.needsNotes = true;
    facts.notesPending = false;
    facts.needsQuestionnaire = needsQuestionnaire;
    facts.questionnairePending = false;
    return facts;
}

QScrollArea* UIPreview::scrollView(QWidget* in) {
    if (in == nullptr) return nullptr;
    // The widget itself is tested before its children, so of nested scroll areas the outer one
    // wins. The loop below passes over children that are not widgets, such as layouts.
    if (auto* area = qobject_cast<QScrollArea*>(in)) return area;
    for (QObject* child : in->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget == nullptr) continue;
        if (QScrollArea* found = scrollView(widget)) return found;
    }
    return nullptr;
}

UIPreview::Outcome UIPreview::run(const std::string& directory, FlowModel& model) {
    return run(directory, model, Hooks::standard());
}

UIPreview::Outcome UIPreview::run(const std::string& directory, FlowModel& model,
                                  const Hooks& hooks) {
    using std::chrono::milliseconds;
    Outcome outcome;
    const std::filesystem::path folder(directory);
    std::error_code error;
    // A folder that already exists is no error here, so a second run can reuse it; that is also
    // why its writability needs the separate test below.
    std::filesystem::create_directories(folder, error);
    if (error) {
        outcome.failures.push_back("cannot use the output directory " + directory + ": " +
                                   error.message());
        return outcome;
    }
    if (!PrivatePlaces::isWritable(folder)) {
        outcome.failures.push_back("the output directory " + directory + " is not writable");
        return outcome;
    }

    model.previewing = true;
    model.previewApply(fe::Permissions{{true, MicrophoneState::authorized}});
    // Gives the flow up to 100 waits of 100 ms, about 10 seconds, and stops waiting as soon as the
    // code screen is there. The later events start from that stage, so the run ends with a failure
    // when it is not reached.
    for (int poll = 0; poll < 100 && model.flow().stage() != FlowStage::accessCode; ++poll) {
        hooks.settle(milliseconds(100));
    }
    if (model.flow().stage() != FlowStage::accessCode) {
        outcome.failures.push_back("flow did not reach the code screen (stage " +
                                   std::string(flow_stage::rawValue(model.flow().stage())) + ")");
        return outcome;
    }

    // Saves one state under the given name: the drawn PNG first, then the on-screen capture. A
    // missing or unwritable PNG is a failure and returns before the capture is tried, while a
    // capture that does not succeed is merely noted.
    const auto save = [&](const std::string& name) {
        const std::optional<QByteArray> picture = WindowSnapshot::png();
        if (!picture) {
            outcome.failures.push_back("no picture could be taken for " + name);
            return;
        }
        const std::filesystem::path file = folder / (name + ".png");
        try {
            AtomicFile::write(file, std::string_view(picture->constData(),
                                                     static_cast<std::size_t>(picture->size())));
        } catch (const std::system_error& failure) {
            // This handler has to stay ahead of the one for std::exception, a base class that
            // would otherwise take these errors too; the code's message gives the bare reason.
            outcome.failures.push_back("could not write " + file.string() + ": " +
                                       failure.code().message());
            return;
        } catch (const std::exception& failure) {
            outcome.failures.push_back("could not write " + file.string() + ": " + failure.what());
            return;
        }
        QWidget* window = WindowSnapshot::flowWindow();
        const QSize points = window != nullptr ? window->size() : QSize(0, 0);
        const std::string screenName = name + "-screen.png";
        if (window != nullptr) {
            if (const auto missed = hooks.captureWindow(window, directory + "/" + screenName)) {
                outcome.missedCaptures.push_back(screenName + " (" + *missed + ")");
            }
        } else {
            outcome.missedCaptures.push_back(screenName + " (no window number)");
        }
        hooks.print("saved " + name + " (" + std::to_string(points.width()) + "x" +
                    std::to_string(points.height()) + " pt)");
    };

    model.previewApply(fe::CodeRedeemed{consentPreview()});
    hooks.settle(milliseconds(1500));
    save("01-terms-opening");

    QWidget* window = WindowSnapshot::flowWindow();
    if (QScrollArea* area = scrollView(window); area != nullptr && area->widget() != nullptr) {
        // The end of the scroll range is the content height minus the visible height: 1800 - 700
        // gives 1100. Content shorter than the viewport would give a negative value, so 500 - 700
        // becomes 0.
        const int end = std::max(area->widget()->height() - area->viewport()->height(), 0);
        area->verticalScrollBar()->setValue(end);
    }
    hooks.settle(milliseconds(1000));
    save("02-terms-scrolled-to-end");

    // Looked up again because the event loop has run since, and the earlier pointer may no longer
    // be the flow window.
    window = WindowSnapshot::flowWindow();
    if (window != nullptr) {
        window->resize(window->width(), 1000);
        hooks.settle(milliseconds(1000));
        save("03-terms-tall-window");
    }

    model.send(fe::Back{});
    hooks.settle(milliseconds(500));

    for (const bool needsQuestionnaire : {true, false}) {
        // The redeemed code is applied from the code screen, so another Back goes out when the
        // last one has not led there. This covers both the consent screen left before the loop and
        // the notes screen of the first pass.
        if (model.flow().stage() != FlowStage::accessCode) {
            model.send(fe::Back{});
            hooks.settle(milliseconds(500));
        }
        model.previewApply(fe::CodeRedeemed{notesPreview()});
        // The notes state takes two steps: the redeemed code brings in the session with its
        // pending delivery, then the finished send supplies the delivery facts. The two passes
        // differ in needsQuestionnaire and the file name alone.
        model.previewApply(fe::SendFinished{deliveryPreview(needsQuestionnaire)});
        hooks.settle(milliseconds(1500));
        save(needsQuestionnaire ? "04-notes-with-questionnaire" : "05-notes-without-questionnaire");
        model.previewApply(fe::Back{});
        hooks.settle(milliseconds(300));
    }
    return outcome;
}

int UIPreview::report(const Outcome& outcome, const std::function<void(const std::string&)>& err) {
    // Missed captures share one line, joined by commas, whereas failures get a line each. With two
    // missed captures and no failure this prints one line and returns 0.
    if (!outcome.missedCaptures.empty()) {
        std::string line = "ui-preview: optional real-window captures not saved: ";
        for (std::size_t i = 0; i < outcome.missedCaptures.size(); ++i) {
            if (i > 0) line += ", ";
            line += outcome.missedCaptures[i];
        }
        err(line);
    }
    for (const std::string& failure : outcome.failures) err("ui-preview FAILED: " + failure);
    return outcome.failures.empty() ? 0 : 1;
}

}  // namespace tolvane
