// The sibling test game: a process that shows an ordinary top-level X11
// window with a moving, recognisable test pattern and stays alive until it is
// asked to quit. The platform self-test installs, launches and releases it;
// the capture tests find, follow and record its window. SIGTERM (the
// launcher's quit) or SIGINT end it with status 0.
//
// The pattern: the window is filled with mid grey (0x808080); its four corners
// carry 32 x 32 pixel markers, red (0xff0000) top left, green (0x00ff00) top
// right, blue (0x0000ff) bottom left and white (0xffffff) bottom right; a
// yellow (0xffff00) bar 16 pixels wide and as high as the window steps 4
// pixels to the right every frame (30 frames a second), wrapping at the right
// edge. A frame showing the markers is the game's; two frames whose bars
// differ show that it moves.
//
// Options:
//   --at X,Y          place the window's client area at X,Y (root pixels)
//   --size WxH        client area size (default 640x480)
//   --second-window   also open a second, smaller window
//   --claim-pid PID   put PID instead of our own into _NET_WM_PID
//   --window-type T   _NET_WM_WINDOW_TYPE_<T> instead of NORMAL (DOCK, TOOLTIP, ...)
//   --tone HZ         play a sine tone of HZ (default 1000; 0 for none) at a
//                     quarter of full scale through the sound server, 48 kHz
//                     stereo, for as long as the game runs (again after the
//                     server restarts)
//   --no-window       run without a window (a plain sound client)
//   --no-icon         give the windows no icon (_NET_WM_ICON); by default they carry one in
//                     16, 32 and 48 pixels: grey, a red square top left and a yellow bar
//                     down the middle, the pattern in small
//   --requests PATH   on SIGUSR1, read PATH and carry out each line:
//                     "move X Y", "resize W H", "close" (the main window),
//                     "second" (open the second window)
//   --wander          the main window moves and resizes by itself, one step a
//                     second through a cycle of four frames (40 pixels right,
//                     30 down, 80 x 60 smaller and back), until the first
//                     set-frame request arrives; from then on it stays where
//                     it is told
// The set-frame request (the recorder's DEV rehearsals send it) is the D-Bus
// session signal com.tolvane.testgame.setframe (path /com/tolvane/testgame)
// with one dictionary argument: "x", "y", "w", "h" (numbers: the client area
// in root pixels) place and size the main window; "full" 1 or 0 asks the
// window manager to enter or leave full screen. Without a session bus the game
// simply hears no requests.
// Without an X display (no $DISPLAY, or it does not answer) the game runs
// without a window.

#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int frameMs = 33;  // about 30 frames a second
constexpr std::uint16_t marker = 32;
constexpr std::uint16_t barWidth = 16;
constexpr std::int16_t barStep = 4;

struct Options {
    std::optional<std::pair<int, int>> at;
    int width = 640;
    int height = 480;
    bool secondWindow = false;
    std::optional<std::uint32_t> claimPid;
    std::string windowType = "NORMAL";
    std::string requests;
    double toneHz = 1000;
    bool window = true;
    bool wander = false;
    bool icon = true;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--at") {
            int x = 0, y = 0;
            if (std::sscanf(value, "%d,%d", &x, &y) == 2) options.at = {x, y};
            ++i;
        } else if (arg == "--size") {
            std::sscanf(value, "%dx%d", &options.width, &options.height);
            ++i;
        } else if (arg == "--second-window") {
            options.secondWindow = true;
        } else if (arg == "--claim-pid") {
            options.claimPid = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
            ++i;
        } else if (arg == "--window-type") {
            options.windowType = value;
            ++i;
        } else if (arg == "--tone") {
            options.toneHz = std::strtod(value, nullptr);
            ++i;
        } else if (arg == "--no-icon") {
            options.icon = false;
        } else if (arg == "--no-window") {
            options.window = false;
        } else if (arg == "--wander") {
            options.wander = true;
        } else if (arg == "--requests") {
            options.requests = value;
            ++i;
        }
    }
    return options;
}

class Game {
public:
    Game(xcb_connection_t* c, const Options& options) : c_(c), options_(options) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        wmPid_ = atom("_NET_WM_PID");
        wmName_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        wmType_ = atom("_NET_WM_WINDOW_TYPE");
        type_ = atom(("_NET_WM_WINDOW_TYPE_" + options.windowType).c_str());
        wmState_ = atom("_NET_WM_STATE");
        fullScreen_ = atom("_NET_WM_STATE_FULLSCREEN");
        wmIcon_ = atom("_NET_WM_ICON");
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
        const auto at = options.at.value_or(std::pair{100, 100});
        main_ = open("Tolvane Test Game", at.first, at.second, options.width, options.height);
        if (options.secondWindow) openSecond();
        xcb_flush(c_);
    }

    void openSecond() {
        if (second_ != XCB_WINDOW_NONE) return;
        second_ = open("Tolvane Test Game Tools", 40, 40, 320, 240);
    }

    void frame() {
        ++tick_;
        for (xcb_window_t window : {main_, second_}) {
            if (window != XCB_WINDOW_NONE) draw(window);
        }
        xcb_flush(c_);
    }

    void handle(xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
            const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            sizes_[configure->window] = {configure->width, configure->height};
        }
    }

    // Places and sizes the main window's client area (root pixels).
    void setFrame(int x, int y, int width, int height) {
        if (main_ == XCB_WINDOW_NONE || width <= 0 || height <= 0) return;
        const std::uint32_t values[] = {
            static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        xcb_configure_window(c_, main_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(c_);
    }

    // Asks the window manager (EWMH _NET_WM_STATE) to put the main window into full screen or
    // take it out again.
    void setFullScreen(bool full) {
        if (main_ == XCB_WINDOW_NONE) return;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = main_;
        message.type = wmState_;
        message.data.data32[0] = full ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        message.data.data32[1] = fullScreen_;
        message.data.data32[3] = 1;  // a normal application asks
        xcb_send_event(c_, 0, screen_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(c_);
    }

    void carryOut(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string verb;
            words >> verb;
            int a = 0, b = 0;
            if (verb == "move" && (words >> a >> b) && main_ != XCB_WINDOW_NONE) {
                const std::uint32_t values[] = {static_cast<std::uint32_t>(a),
                                                static_cast<std::uint32_t>(b)};
                xcb_configure_window(c_, main_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
            } else if (verb == "resize" && (words >> a >> b) && main_ != XCB_WINDOW_NONE) {
                const std::uint32_t values[] = {static_cast<std::uint32_t>(a),
                                                static_cast<std::uint32_t>(b)};
                xcb_configure_window(c_, main_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                     values);
            } else if (verb == "close" && main_ != XCB_WINDOW_NONE) {
                xcb_destroy_window(c_, main_);
                sizes_.erase(main_);
                main_ = XCB_WINDOW_NONE;
            } else if (verb == "second") {
                openSecond();
            }
        }
        xcb_flush(c_);
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    xcb_window_t open(const std::string& title, int x, int y, int width, int height) {
        const xcb_window_t window = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x808080,
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, screen_->root,
                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const std::uint32_t pid =
            options_.claimPid.value_or(static_cast<std::uint32_t>(::getpid()));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmPid_, XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmName_, utf8_, 8,
                            static_cast<std::uint32_t>(title.size()), title.data());
        static constexpr char wmClass[] = "TolvaneTestGame\0TolvaneTestGame";
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                            8, sizeof wmClass, wmClass);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmType_, XCB_ATOM_ATOM, 32, 1,
                            &type_);
        if (options_.icon) {
            const std::vector<std::uint32_t> icon = iconProperty();
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, wmIcon_, XCB_ATOM_CARDINAL, 32,
                                static_cast<std::uint32_t>(icon.size()), icon.data());
        }
        // The position names the client area itself (static gravity), and
        // the window manager is asked to keep it (user-specified position).
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, x, y);
        xcb_icccm_size_hints_set_size(&hints, 1, width, height);
        xcb_icccm_size_hints_set_win_gravity(&hints, XCB_GRAVITY_STATIC);
        xcb_icccm_set_wm_normal_hints(c_, window, &hints);
        xcb_map_window(c_, window);
        sizes_[window] = {static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
        return window;
    }

    // _NET_WM_ICON: for each side, the side twice, then its ARGB pixels row by row.
    static std::vector<std::uint32_t> iconProperty() {
        std::vector<std::uint32_t> property;
        for (const std::uint32_t side : {16u, 32u, 48u}) {
            property.push_back(side);
            property.push_back(side);
            for (std::uint32_t y = 0; y < side; ++y) {
                for (std::uint32_t x = 0; x < side; ++x) {
                    std::uint32_t colour = 0xff808080;
                    if (x < side / 3 && y < side / 3) colour = 0xffff0000;
                    if (x >= side / 2 - side / 8 && x < side / 2 + side / 8) colour = 0xffffff00;
                    if (x == 0 || y == 0 || x == side - 1 || y == side - 1) colour = 0xff202020;
                    property.push_back(colour);
                }
            }
        }
        return property;
    }

    void fill(xcb_window_t window, std::uint32_t colour, xcb_rectangle_t rectangle) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        xcb_poly_fill_rectangle(c_, window, gc_, 1, &rectangle);
    }

    void draw(xcb_window_t window) {
        const auto [width, height] = sizes_[window];
        fill(window, 0x808080, {0, 0, width, height});
        const std::int16_t span =
            static_cast<std::int16_t>(width > barWidth ? width - barWidth : 1);
        const auto bar = static_cast<std::int16_t>((tick_ * barStep) % span);
        fill(window, 0xffff00, {bar, 0, barWidth, height});
        const auto right = static_cast<std::int16_t>(width > marker ? width - marker : 0);
        const auto bottom = static_cast<std::int16_t>(height > marker ? height - marker : 0);
        fill(window, 0xff0000, {0, 0, marker, marker});
        fill(window, 0x00ff00, {right, 0, marker, marker});
        fill(window, 0x0000ff, {0, bottom, marker, marker});
        fill(window, 0xffffff, {right, bottom, marker, marker});
    }

    xcb_connection_t* c_;
    Options options_;
    xcb_screen_t* screen_ = nullptr;
    xcb_atom_t wmPid_, wmName_, utf8_, wmType_, type_, wmState_, fullScreen_, wmIcon_;
    xcb_gcontext_t gc_ = 0;
    xcb_window_t main_ = XCB_WINDOW_NONE;
    xcb_window_t second_ = XCB_WINDOW_NONE;
    std::int64_t tick_ = 0;
    std::map<xcb_window_t, std::pair<std::uint16_t, std::uint16_t>> sizes_;
};

// Plays the tone on a thread of its own until `stop` is set, connecting
// again (every 200 ms) when the sound server goes away or is not there yet.
void playTone(double hz, const std::atomic<bool>& stop) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48'000, 2};
    pa_buffer_attr attr{};
    // About 40 ms queued ahead: enough against stalls, little for the stop.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = 48 * 40 * 8;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    constexpr int chunk = 480;  // 10 ms
    std::vector<float> samples(chunk * 2);
    std::int64_t frame = 0;
    const double step = 2.0 * M_PI * hz / 48'000.0;
    while (!stop) {
        int error = 0;
        pa_simple* out = pa_simple_new(nullptr, "Tolvane Test Game", PA_STREAM_PLAYBACK, nullptr,
                                       "tone", &spec, nullptr, &attr, &error);
        while (out != nullptr && !stop) {
            for (int i = 0; i < chunk; ++i, ++frame) {
                const auto value =
                    static_cast<float>(0.25 * std::sin(step * static_cast<double>(frame % 48'000)));
                samples[static_cast<std::size_t>(i) * 2] = value;
                samples[static_cast<std::size_t>(i) * 2 + 1] = value;
            }
            if (pa_simple_write(out, samples.data(), samples.size() * sizeof(float), &error) < 0) {
                break;
            }
        }
        if (out != nullptr) pa_simple_free(out);
        for (int i = 0; i < 20 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Hears the set-frame signal on the session bus and hands each request on.
class SetFrameListener final : public QObject {
    Q_OBJECT
public:
    std::function<void(const QVariantMap&)> request;

public Q_SLOTS:
    void setframe(const QVariantMap& info) {
        if (request) request(info);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGUSR1);
    // An inherited "ignore" would drop SIGTERM before it could be read.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    sigprocmask(SIG_BLOCK, &handled, nullptr);

    std::atomic<bool> quiet{false};
    std::thread tone;
    if (options.toneHz > 0) tone = std::thread([&] { playTone(options.toneHz, quiet); });

    // Qt is given the program name alone: the game's own options are not Qt's.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    const int signalDescriptor = signalfd(-1, &handled, SFD_CLOEXEC);
    std::unique_ptr<Game> game;
    xcb_connection_t* c = options.window ? xcb_connect(nullptr, nullptr) : nullptr;
    if (c != nullptr && xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        c = nullptr;
    }
    if (c != nullptr) game = std::make_unique<Game>(c, options);

    QSocketNotifier signalNotifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalfd_siginfo info{};
        if (read(signalDescriptor, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
        if (info.ssi_signo != SIGUSR1) {
            QCoreApplication::exit(0);
            return;
        }
        if (game && !options.requests.empty()) game->carryOut(options.requests);
    });

    // The window's own beat: events, then one frame, about 30 times a second.
    QTimer frames;
    std::unique_ptr<QSocketNotifier> xcbNotifier;
    const auto drain = [&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            game->handle(event);
            std::free(event);
        }
        if (xcb_connection_has_error(c) != 0) QCoreApplication::exit(0);  // the display went away
    };
    if (game) {
        xcbNotifier =
            std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
        QObject::connect(xcbNotifier.get(), &QSocketNotifier::activated, drain);
        QObject::connect(&frames, &QTimer::timeout, [&] {
            drain();
            game->frame();
        });
        frames.start(frameMs);
    }

    // Wandering: one step a second until the first set-frame request.
    const auto at = options.at.value_or(std::pair{100, 100});
    QTimer wander;
    int step = 0;
    if (game && options.wander) {
        QObject::connect(&wander, &QTimer::timeout, [&] {
            static constexpr std::array<std::array<int, 4>, 4> cycle = {
                {{40, 0, 0, 0}, {40, 30, -80, -60}, {0, 30, -80, -60}, {0, 0, 0, 0}}};
            const auto& d = cycle[static_cast<std::size_t>(step++ % 4)];
            game->setFrame(at.first + d[0], at.second + d[1], options.width + d[2],
                           options.height + d[3]);
        });
        wander.start(1000);
    }

    SetFrameListener listener;
    listener.request = [&](const QVariantMap& info) {
        if (!game) return;
        wander.stop();
        if (info.contains(QStringLiteral("full"))) {
            game->setFullScreen(info.value(QStringLiteral("full")).toInt() != 0);
            return;
        }
        const auto value = [&](const char* key) {
            return static_cast<int>(std::lround(info.value(QString::fromLatin1(key)).toDouble()));
        };
        game->setFrame(value("x"), value("y"), value("w"), value("h"));
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        bus.connect(QString(), QStringLiteral("/com/tolvane/testgame"),
                    QStringLiteral("com.tolvane.testgame"), QStringLiteral("setframe"), &listener,
                    SLOT(setframe(QVariantMap)));
    }

    const int status = QCoreApplication::exec();
    game.reset();
    if (c != nullptr) xcb_disconnect(c);
    quiet = true;
    if (tone.joinable()) tone.join();
    return status;
}

#include "main.moc"
