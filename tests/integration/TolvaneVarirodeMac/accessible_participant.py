#!/usr/bin/python3
"""A participant who uses only the keyboard and a screen reader, against the DEV recorder's real
window: the keys a participant presses are sent to the display with xdotool, and what is on show
and what has the focus are read over the accessibility bus (AT-SPI), as a screen reader does.

    accessible_participant.py --pid PID --report FILE --seconds N --code CODE
    accessible_participant.py --pid PID --report FILE --seconds N --discard keep|discard

With --code it walks a participation of the local platform from the access code to the receipt
(a recording stopped early through the stop question on the way), screen by screen as it finds
them, and writes what it met to FILE as one JSON object:
  "screens"         the screens in the order they were shown;
  "firstFocus"      for each screen, what had the focus when it first opened ("role 'name'",
                    or "none");
  "focusAfterTab"   for the screens that open after the participant moved the focus with Tab
                    and Shift+Tab on the screen before ("open the game" after Install, "guide
                    check" after "Watch the video"; "guide check, Tab on the video" with a Tab
                    while the video plays as well): "focus", where the focus was once it reached
                    the control the screen starts on or FOCUS_SECONDS went by, "seconds", how
                    long after the screen showed, and "spaceActs", whether Space there did what
                    the control does (false when the focus was elsewhere and Space was not
                    pressed);
  "back"            for each screen with Back: the screen it came from, and the screen that
                    Tab to Back and Return led to (the walk then comes forward again);
  "otherCode"       on the notes (SESS10) or questionnaire (QSTN42) screen: the screen that
                    Tab to "Use another code" and Return led to (the walk enters the code again);
  "stopReturnOpensQuestion"  Return on the focused Stop opened the stop question;
  "stopQuestionTabMoves"     Tab moved the stop question's focus to Stop recording (where it
                    does not, the walk stops there: nothing is pressed over the bus);
  "stopQuestionActiveWindow" the display's active window when the stop question opened;
  "quitTheGame"     how often the walk quit the game this window opened (Back on the ready
                    screen leaves it running, and the window asks to quit it first);
and, as before, the stop question's children, the unnamed Tab stops of the long forms, whether
Return in the notes' comment adds a line, and what the closed list reads before and after a
choice. Every control is reached with Tab and worked with keys; the one exception is the
questionnaire's hours, which assistive technology sets, as a screen reader's user may.
With --discard it meets the question about earlier recordings at launch: whether it is the
active window, its name, where it sits against the main window, what has the focus, where a
letter typed at once goes; then Escape ("keep") or Tab and Space ("discard").
"finished" is true when the walk did all it set out to; otherwise "failedStep" says where it
stopped: the step ("step"), the wait that ran out ("failedWait") and what was on show then
("lastSeen"). The test that runs it checks these and what the platform and the files show.
Every wait polls against a bound of its own, and no wait runs past --seconds from the start:
the test gives the script that long, so a wait that never ends still ends in a report.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

import pyatspi

# Bounds for a busy machine (a sanitizer build, other suites beside it), never waits in the
# normal case: each step goes on as soon as what it waits for shows.
STEP_SECONDS = 120
# How long a screen may take to put the focus somewhere once it shows, and a key to take effect
# where a wrong window may swallow it: bounds on what a correct window does at once.
SETTLE_SECONDS = 10
POLL_SECONDS = 0.1
# How long a screen may take to put the focus on the control it starts on, after the participant
# moved the focus on the screen before: at once in a correct window, well under a second here.
FOCUS_SECONDS = 3
# How long the walk waits for a copy of the test game that another run on this machine opened
# to go; that run's walk holds it from its own "Open the game" to its stop question.
RUNNING_ELSEWHERE_SECONDS = 180
# Tab presses that go round any screen of the recorder.
TAB_LIMIT = 40

# The roles of the objects a screen reader announces as the control the keys work. A row or a
# group around a control may say it is focused too; it is not what the keys work.
CONTROL_ROLES = {
    "push button", "toggle button", "check box", "radio button", "text", "password text",
    "entry", "combo box", "list", "list item", "link", "menu item", "check menu item",
    "radio menu item", "slider", "spin button", "page tab", "tree", "tree item", "table cell",
}


class StepFailed(Exception):
    """A wait that ran out: what it waited for, and what was on show at the end."""

    def __init__(self, what, seen=None):
        super().__init__(what)
        self.what = what
        self.seen = seen


class Participant:
    def __init__(self, pid, seconds):
        self.pid = pid
        self.app = None
        # No wait runs past this.
        self.deadline = STARTED + seconds

    # ---- reading the tree ----

    def application(self):
        if self.app is not None:
            return self.app
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.pid:
                    self.app = app
                    return app
            except Exception:  # an application that went away meanwhile
                continue
        return None

    @staticmethod
    def states(node):
        return set(node.getState().getStates())

    def showing(self, node):
        return pyatspi.STATE_SHOWING in self.states(node)

    def nodes(self, only_showing=True):
        """Every object of the application, depth first, in the tree's order."""
        return [node for node, _ in self.nodes_with_depth(only_showing)]

    def nodes_with_depth(self, only_showing=True):
        """Every object of the application with its depth below the application, depth first."""
        app = self.application()
        if app is None:
            return []
        found = []

        def walk(node, depth):
            try:
                count = node.childCount
            except Exception:
                return
            for i in range(count):
                try:
                    child = node.getChildAtIndex(i)
                except Exception:
                    continue
                if child is None:
                    continue
                try:
                    if only_showing and not self.showing(child):
                        continue
                except Exception:
                    continue
                found.append((child, depth))
                walk(child, depth + 1)

        walk(app, 0)
        return found

    def find(self, role, name=None, prefix=None, only_showing=True):
        for node in self.nodes(only_showing):
            try:
                if node.getRoleName() != role:
                    continue
                if name is not None and node.name != name:
                    continue
                if prefix is not None and not node.name.startswith(prefix):
                    continue
                return node
            except Exception:
                continue
        return None

    def remaining(self):
        return self.deadline - time.monotonic()

    def wait(self, what, condition, seconds=STEP_SECONDS, seen=None):
        """Polls `condition` until it gives a value, for at most `seconds` and never past the
        walk's deadline; on a timeout, StepFailed says what was on show (`seen` tells it where
        the screen and the focus do not)."""
        trace("wait for %s" % what)
        own = time.monotonic() + seconds
        deadline = min(own, self.deadline)
        while True:
            try:
                value = condition()
            except Exception:  # the tree changed while it was read
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                if deadline < own:
                    what = "%s (the walk's time was up)" % what
                raise StepFailed(what, self.glance(seen))
            time.sleep(POLL_SECONDS)

    def glance(self, seen=None):
        """What a participant sees at a glance: the screen, where the focus is, and what
        `seen` adds."""
        try:
            text = "the screen %s, the focus on %s" % (screen_of(self),
                                                       self.describe(self.focused()))
        except Exception as failure:
            text = repr(failure)
        if seen is not None:
            try:
                text += ", %s" % seen()
            except Exception as failure:
                text += ", %r" % failure
        return text

    def wait_for(self, role, name=None, prefix=None, seconds=STEP_SECONDS):
        label = "%s %r" % (role, name if name is not None else prefix)
        return self.wait(label, lambda: self.find(role, name=name, prefix=prefix), seconds)

    @staticmethod
    def text_of(node):
        if "Text" not in node.get_interfaces():
            return None
        return node.queryText().getText(0, -1)

    def unnamed_stops(self):
        """The objects that take the keyboard focus and have no name to say."""
        stops = []
        for node in self.nodes():
            try:
                if pyatspi.STATE_FOCUSABLE in self.states(node) and not node.name:
                    stops.append(node.getRoleName())
            except Exception:
                continue
        return stops

    def top_level(self, node):
        """The window that holds `node`: the application's child it lies in."""
        while node is not None:
            parent = node.parent
            if parent is None or parent == self.application():
                return node
            node = parent
        return None

    # ---- the keyboard ----

    def focused(self):
        """The control that has the keyboard focus, as a screen reader announces it, or None.
        Of the objects on show that say they are focused, the deepest control: a question's row
        of buttons says it is focused beside its focused first button, and the row is not what
        the keys work. Where no control says so, the deepest focused object of any role."""
        control, control_depth = None, -1
        other, other_depth = None, -1
        for node, depth in self.nodes_with_depth():
            try:
                if pyatspi.STATE_FOCUSED not in self.states(node):
                    continue
                if node.getRoleName() in CONTROL_ROLES:
                    if depth > control_depth:
                        control, control_depth = node, depth
                elif depth > other_depth:
                    other, other_depth = node, depth
            except Exception:
                continue
        return control if control is not None else other

    @staticmethod
    def describe(node):
        if node is None:
            return "none"
        try:
            return "%s %r" % (node.getRoleName(), node.name)
        except Exception:
            return "gone"

    def settled_focus(self):
        """What has the focus once the screen has put it somewhere; None when nothing takes
        it within the bound."""
        try:
            return self.wait("the focus somewhere", self.focused, SETTLE_SECONDS)
        except StepFailed:
            return None

    def window_in_front(self):
        """The recorder's window takes the keys: it is the display's active window. Of the
        recorder's X windows, the one where assistive technology places the screen on show."""
        listed = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)],
                                capture_output=True, text=True, timeout=30).stdout.split()
        # A question open over the window is the one that takes the keys; else the window
        # that shows the screen.
        question = next((n for n in self.nodes() if n.getRoleName() in ("alert", "dialog")),
                        None)
        shown = question if question is not None else self.find("push button")
        if shown is not None and listed:
            place = extents(self.top_level(shown))
            listed = [min(listed, key=lambda w: sum(
                abs(a - b) for a, b in zip(geometry(w), place)))]
        for window in listed:
            subprocess.run(["xdotool", "windowactivate", "--sync", window],
                           capture_output=True, timeout=30)
        self.wait("the recorder's window in front",
                  lambda: active_window_pid() == str(self.pid))

    @staticmethod
    def keys(*names):
        trace("keys %s" % " ".join(names))
        for name in names:
            subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True, timeout=30)

    @staticmethod
    def type_text(text):
        subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text],
                       check=True, timeout=60)

    def in_front(self):
        """The recorder's window has the keys; the game it opened takes them from it, and the
        participant goes back to the recorder, as with Alt+Tab."""
        if active_window_pid() != str(self.pid):
            self.window_in_front()

    def tab_to(self, what, matches):
        """Tab until the focus is on what `matches` accepts; the focus object."""
        self.in_front()
        stuck = 0
        for _ in range(TAB_LIMIT):
            node = self.focused()
            try:
                if node is not None and matches(node):
                    return node
            except Exception:
                pass
            self.keys("Tab")
            # Each Tab moves the focus; where it stays put, the keys go somewhere else.
            try:
                self.wait("the focus moved", lambda: self.focused() != node, SETTLE_SECONDS / 3)
            except StepFailed:
                stuck += 1
                if stuck == 3:
                    break
        raise StepFailed("Tab to %s" % what, self.glance())

    def tab_to_button(self, name):
        button = self.wait_for("push button", name=name)
        # A disabled button is no Tab stop.
        self.wait("%r enabled" % name, lambda: pyatspi.STATE_ENABLED in self.states(button))
        return self.tab_to(repr(name), lambda n: n.getRoleName() in (
            "push button", "toggle button") and n.name == name)

    def choose_rating(self, group, value):
        """Tab into a rating, arrows to the segment `value`, Space chooses it."""
        segments = [group.getChildAtIndex(i) for i in range(group.childCount)]
        wanted = next(n for n in segments if n.name == str(value))
        self.tab_to("the rating %r" % group.name, lambda n: any(n == m for m in segments))
        for _ in range(len(segments)):
            node = self.focused()
            if node is not None and node.name == wanted.name:
                break
            here = int(node.name) if node is not None and node.name.isdigit() else 0
            self.keys("Right" if here < value else "Left")
            self.wait("the focus on the next segment", lambda: self.focused() != node,
                      SETTLE_SECONDS)
        self.keys("space")
        self.wait("%r chosen in %r" % (value, group.name),
                  lambda: pyatspi.STATE_CHECKED in self.states(wanted))


def extents(node):
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return [e.x, e.y, e.width, e.height]


def active_window_pid():
    return subprocess.run(["xdotool", "getactivewindow", "getwindowpid"],
                          capture_output=True, text=True, timeout=30).stdout.strip()


def active_window():
    return subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                          text=True, timeout=30).stdout.strip()


def geometry(window):
    """x, y, width, height of an X window, from xdotool's shell output."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                         capture_output=True, text=True, timeout=30).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return [int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")]


# ---- the screens of a participation ----

# Each screen as a participant tells it: by what it shows. The first that matches names it;
# questions come before the screens behind them.
SCREENS = [
    ("stop question", lambda p: p.find("push button", name="Stop recording")),
    ("receipt", lambda p: p.find("label", name="Thank you!")
     or p.find("label", name="Onboarding complete")),
    ("questionnaire", lambda p: p.find("push button", name="Send answers")),
    ("notes", lambda p: p.find("push button", name="Send notes")),
    ("recording", lambda p: p.find("push button", name="Stop")),
    ("ready", lambda p: p.find("push button", name="Start recording")),
    ("game picker", lambda p: p.find("push button", name="Use this game")),
    ("open the game", lambda p: p.find("push button", name="Open the game")),
    ("install", lambda p: p.find("push button", name="Install")),
    ("guide check", lambda p: p.find("label", name="Did you get it?")),
    ("guide player", lambda p: p.find("label", name="The video cannot be skipped.")),
    ("guide download", lambda p: p.find("label", name="Downloading the video…")),
    ("guide intro", lambda p: p.find("label", name="Orientation video")),
    ("briefing", lambda p: p.find("label", name="Before you play")),
    ("consent", lambda p: p.find("push button", name="I agree")),
    ("access code", lambda p: p.find("text", name="Access code")),
]

# Screens that pass by themselves (a download, a video of a few seconds): no Back tried there.
PASSING = {"guide download", "guide player", "stop question"}


def screen_of(p):
    for name, shows in SCREENS:
        try:
            if shows(p):
                return name
        except Exception:
            continue
    return None


def next_screen(p, leaving, seconds=STEP_SECONDS):
    """The screen that follows `leaving`."""
    return p.wait("a screen after %s" % leaving,
                  lambda: (lambda s: s if s not in (None, leaving) else None)(screen_of(p)),
                  seconds)


def key_leads_to(p, screen, key):
    """Presses `key`, and gives the screen it led to (the same screen when nothing happened
    within the bound)."""
    p.keys(key)
    try:
        return next_screen(p, screen, SETTLE_SECONDS)
    except StepFailed:
        return screen


def trace(what):
    sys.stderr.write("%8.1f %s\n" % (time.monotonic() - STARTED, what))
    sys.stderr.flush()


STARTED = time.monotonic()


def walk(p, code, report, other_code_on=None):
    report["step"] = "the window's start"
    p.wait("the recorder on the accessibility bus", p.application)
    report["step"] = "access code"
    p.wait_for("text", name="Access code")
    p.window_in_front()
    report["screens"] = []
    report["firstFocus"] = {}
    report["focusAfterTab"] = {}
    report["back"] = {}
    state = {"previous": None, "codeEntries": 0, "otherCodeOn": other_code_on,
             "tabbed": False}
    current = None
    while True:
        if p.remaining() < 0:
            raise StepFailed("the receipt (the walk's time was up)", p.glance())
        shown = p.wait("a screen of the recorder", lambda: screen_of(p))
        if shown != current:
            showed = time.monotonic()
            state["previous"] = current
            current = shown
            report["step"] = current
            report["screens"].append(current)
            trace("screen %s (focus %s)" % (current, p.describe(p.focused())))
            if current == "ready":
                state["gameOpened"] = True
            if current == "recording":
                # The game has the keys while it records; a few seconds on record first, so
                # the early stop leaves a recording to send, then back to the recorder.
                recorded_two_seconds(p)
            # The screens that open after the participant moved the focus with Tab: each once,
            # and the guide's check once more after a Tab on the video.
            after_tab = current if not state.get("tabbedOn") else "%s, Tab on %s" % (
                current, state["tabbedOn"])
            if (state["tabbed"] and current in STARTS_ON
                    and after_tab not in report["focusAfterTab"]):
                report["focusAfterTab"][after_tab] = focus_after_tab(p, current, showed)
                report["firstFocus"].setdefault(current,
                                                report["focusAfterTab"][after_tab]["focus"])
                if screen_of(p) != current:
                    # Space there led on: the walk goes on from the screen it led to.
                    state["tabbed"] = False
                    state["tabbedOn"] = None
                    continue
            if current not in PASSING:
                state["tabbed"] = False
                state["tabbedOn"] = None
            if current not in report["firstFocus"] and current not in PASSING:
                p.in_front()
                report["firstFocus"][current] = p.describe(p.settled_focus())
        report["step"] = current
        state["current"] = current
        if current == "receipt":
            return
        # Back first, once on each screen that has it; the walk then comes forward again.
        back = p.find("push button", name="Back")
        if (current not in PASSING and current not in report["back"] and back is not None
                and pyatspi.STATE_ENABLED in p.states(back)):
            p.tab_to_button("Back")
            report["back"][current] = {"from": state["previous"],
                                       "to": key_leads_to(p, current, "Return")}
            continue
        STEPS[current](p, code, report, state)


def enter_code(p, code, report, state):
    state["codeEntries"] += 1
    field = p.tab_to("the access code", lambda n: n.getRoleName() == "text")
    if p.text_of(field) != code:
        p.keys("ctrl+a", "BackSpace")
        p.type_text(code)
        p.wait("the code typed", lambda: p.text_of(field) == code)
    # Return in the line field is the screen's action.
    p.keys("Return")
    next_screen(p, "access code")


def tick_every_box_then(button, screen):
    """Ticks each box of the screen by Tab and Space, then Return on `button`."""
    def step(p, code, report, state):
        for box in [n for n in p.nodes() if n.getRoleName() == "check box"]:
            if pyatspi.STATE_CHECKED in p.states(box):
                continue
            p.tab_to("the box %r" % box.name, lambda n, box=box: n == box)
            p.keys("space")
            p.wait("%r ticked" % box.name,
                   lambda box=box: pyatspi.STATE_CHECKED in p.states(box))
        p.tab_to_button(button)
        p.keys("Return")
        next_screen(p, screen)
    return step


consent = tick_every_box_then("I agree", "consent")


def press_main(name, tab_first=False):
    """Tab to the button `name`, Return on it. With `tab_first`, the participant first moves
    the focus away with Tab and back with Shift+Tab, as one who looks round the screen does:
    the focus is then the participant's, not where the screen put it."""
    def step(p, code, report, state):
        screen = state["current"]
        button = p.tab_to_button(name)
        if tab_first:
            p.keys("Tab")
            p.wait("the focus off %r" % name, lambda: p.focused() != button, SETTLE_SECONDS)
            p.keys("shift+Tab")
            p.wait("the focus back on %r" % name, lambda: p.focused() == button,
                   SETTLE_SECONDS)
            state["tabbed"] = True
            state["tabbedOn"] = None
        p.keys("Return")
        next_screen(p, screen)
    return step


def guide_passes(p, code, report, state):
    # The download and the video of a few seconds go on by themselves (and may have gone on
    # already: the screen the walk found is the one to leave). The second time round (after
    # Back on the check), the participant also presses Tab while the video plays, as one who
    # looks for a way on does.
    screen = state["current"]
    if (screen == "guide player" and "guide check" in report["focusAfterTab"]
            and not state.get("tabbedOnVideo")):
        state["tabbedOnVideo"] = True
        p.in_front()
        p.keys("Tab")
        state["tabbed"] = True
        state["tabbedOn"] = "the video"
    next_screen(p, screen)


# The control each screen starts on, as the walk finds it, for the screens that open after the
# participant moved the focus on the screen before; and the effect Space on it has.
STARTS_ON = {
    "open the game": (lambda p: p.find("push button", name="Open the game"),
                      lambda p, node: game_opened_or_refused(p)),
    "guide check": (lambda p: p.find("check box"),
                    lambda p, node: pyatspi.STATE_CHECKED in p.states(node)),
}


def focus_after_tab(p, screen, showed):
    """Where the focus is on `screen`, which showed at `showed`, once it is on the control the
    screen starts on (within FOCUS_SECONDS), and whether Space there acts."""
    start, acted = STARTS_ON[screen]
    control = p.wait("the control %s starts on" % screen, lambda: start(p), SETTLE_SECONDS)
    p.in_front()
    try:
        p.wait("the focus on %s" % p.describe(control), lambda: p.focused() == control,
               max(0, showed + FOCUS_SECONDS - time.monotonic()))
    except StepFailed:
        pass
    seen = {"focus": p.describe(p.focused()), "seconds": round(time.monotonic() - showed, 2),
            "spaceActs": False}
    trace("focus after Tab on %s: %s" % (screen, seen))
    if p.focused() == control:
        p.keys("space")
        try:
            p.wait("Space on %s acted" % p.describe(control), lambda: acted(p, control),
                   SETTLE_SECONDS)
            seen["spaceActs"] = True
        except StepFailed:
            pass
    return seen


guide_check = tick_every_box_then("Continue", "guide check")


def running_elsewhere(p):
    return p.find("label", prefix="The game is already running")


def game_opened_or_refused(p):
    """The screen that follows the game's opening shows, or the window says why not."""
    return screen_of(p) in ("ready", "game picker") or running_elsewhere(p)


def open_game(p, code, report, state):
    """Tab to "Open the game", Return, until the window leaves the screen. A copy of the test
    game that another run on this machine opened keeps this one from opening ("already
    running"): the participant tries again every two seconds, as the window asks, for at most
    RUNNING_ELSEWHERE_SECONDS."""
    since = time.monotonic()
    tries = 0
    while screen_of(p) == "open the game":
        running = running_elsewhere(p)
        if running is not None:
            if time.monotonic() - since > RUNNING_ELSEWHERE_SECONDS:
                raise StepFailed(
                    "the copy of the test game running elsewhere to go (%d tries in %d s)"
                    % (tries, time.monotonic() - since), p.glance(lambda: running.name))
            if tries:
                # Two seconds between tries, as a participant who reads the answer first.
                p.wait("two seconds before trying again",
                       lambda: screen_of(p) != "open the game" or time.monotonic() > tried + 2,
                       3)
                if screen_of(p) != "open the game":
                    return
            report["openedAgain"] = report.get("openedAgain", 0) + 1
            # Back from the ready screen leaves running the game this window opened, and the
            # window asks to quit it first: the participant quits it, as its own quit does.
            if state.get("gameOpened") and quit_games_of(p):
                report["quitTheGame"] = report.get("quitTheGame", 0) + 1
        tries += 1
        tried = time.monotonic()
        p.tab_to_button("Open the game")
        p.keys("Return")
        # The game found, the question which it is, or the game already running.
        p.wait("the game opened, or an answer why not", lambda: game_opened_or_refused(p))


def quit_games_of(p):
    """Ends (SIGTERM, the game's own quit) the games that the recorder started, and waits for
    them to go; whether there was one."""
    pid = p.pid
    games = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry, encoding="utf-8", errors="replace") as comm:
                name = comm.read().strip()
        except OSError:
            continue
        if int(fields[1]) == pid and name.startswith("TolvaneTestGam"):
            games.append(int(entry))
    for game in games:
        try:
            os.kill(game, signal.SIGTERM)
        except OSError:
            pass
    def alive(game):
        try:
            with open("/proc/%d/stat" % game, encoding="utf-8", errors="replace") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    if not games:
        return False
    p.wait("the game this window opened to quit", lambda: not any(alive(g) for g in games),
           seen=lambda: "the game's processes %s" % games)
    return True


def pick_game(p, code, report, state):
    # When the window cannot tell which window is the game, it asks: the list is worked from
    # the keyboard, Return uses the game chosen.
    report["pickedTheGame"] = True
    games = p.wait_for("list", name="Running applications")
    entries = p.wait("the test game listed", lambda: (lambda items: items if any(
        "Tolvane Test Game" in n.name for n in items) else None)(
        [games.getChildAtIndex(i) for i in range(games.childCount)
         if games.getChildAtIndex(i).getRoleName() == "list item"]))
    wanted = next(i for i, n in enumerate(entries) if "Tolvane Test Game" in n.name)
    p.tab_to("the list of games", lambda n: n == games or n in entries)
    p.keys("Home", *(["Down"] * wanted))
    p.wait("the test game chosen", lambda: pyatspi.STATE_SELECTED in p.states(entries[wanted]))
    p.keys("Return")
    next_screen(p, "game picker")


def recorded_two_seconds(p):
    p.wait("two seconds recorded", lambda: next(
        (n for n in p.nodes() if n.getRoleName() == "label" and n.name.startswith("Recorded ")
         and n.name not in ("Recorded 0:00", "Recorded 0:01")), None))


def recording(p, code, report, state):
    p.tab_to_button("Stop")
    # Return on the focused Stop presses it: the stop question comes.
    reached = key_leads_to(p, "recording", "Return")
    report["stopReturnOpensQuestion"] = reached == "stop question"
    if reached == "recording":
        # Space presses a focused button everywhere: the walk goes on.
        p.keys("space")
        next_screen(p, "recording")


def stop_question(p, code, report, state):
    alert = p.wait("the stop question", lambda: next(
        (n for n in p.nodes() if n.getRoleName() == "alert"), None))
    report["stopAlertChildren"] = [alert.getChildAtIndex(i).getRoleName()
                                   for i in range(alert.childCount)]
    report["stopQuestionFocus"] = p.describe(p.settled_focus())
    # The question is the display's active window, where the keys go.
    def active_name():
        return subprocess.run(["xdotool", "getactivewindow", "getwindowname"],
                              capture_output=True, text=True, timeout=30).stdout.strip()
    try:
        p.wait("the stop question the active window",
               lambda: active_name().startswith(alert.name), SETTLE_SECONDS)
    except StepFailed:
        pass
    report["stopQuestionActiveWindow"] = active_name()
    trace("active window %s" % report["stopQuestionActiveWindow"])
    # Tab from Keep recording to Stop recording, Space on it: the recording ends early.
    report["stopQuestionTabMoves"] = False
    p.tab_to_button("Stop recording")
    report["stopQuestionTabMoves"] = True
    p.keys("space")
    after = next_screen(p, "stop question")
    if after == "recording":
        raise StepFailed("Space on Stop recording to end the recording", p.glance())


def other_code(p, screen, report, state):
    """Return on "Use another code": the screen it led to. True when the walk should go on
    from there."""
    if "otherCode" in report or screen != state.get("otherCodeOn"):
        return False
    p.tab_to_button("Use another code")
    report["otherCode"] = key_leads_to(p, screen, "Return")
    return True


def notes(p, code, report, state):
    if other_code(p, "notes", report, state):
        return
    comment = p.wait_for("text", prefix="Anything else?")
    groups = [n for n in p.nodes() if n.getRoleName() in ("panel", "grouping") and n.name]
    report["ratingGroupRole"] = groups[0].getRoleName() if groups else None
    report["notesUnnamedStops"] = p.unnamed_stops()
    for group in groups:
        p.choose_rating(group, 3)
    p.tab_to("the comment", lambda n: n == comment)
    p.type_text("The harbour level felt long.")
    p.wait("the comment typed", lambda: p.text_of(comment) == "The harbour level felt long.")
    p.keys("End", "Return")
    # Either the comment takes the line, or the screen's action sent the notes.
    p.wait("Return in the comment answered", lambda: (
        (p.text_of(comment) or "").endswith("\n") or screen_of(p) != "notes"))
    report["notesReturnAddsLine"] = bool(
        screen_of(p) == "notes" and (p.text_of(comment) or "").endswith("\n"))
    if screen_of(p) == "notes":
        # Return on a rating's segment is the screen's action: the notes go.
        p.tab_to("the last rating", lambda n: n.getRoleName() not in ("text", "push button")
                 and any(n == groups[-1].getChildAtIndex(i)
                         for i in range(groups[-1].childCount)))
        p.keys("Return")
    next_screen(p, "notes")


def questionnaire(p, code, report, state):
    if other_code(p, "questionnaire", report, state):
        return
    choice = p.wait_for("combo box", prefix="Where do you play most?")
    hours = p.wait_for("text", prefix="Hours a week you play")
    remarks = p.wait_for("text", prefix="Anything else?")
    overall = p.wait_for("panel", prefix="How was the game overall?")
    report["questionnaireUnnamedStops"] = p.unnamed_stops()
    report["closedListBefore"] = p.text_of(choice)
    p.choose_rating(overall, 4)
    # Assistive technology sets the hours, as a screen reader's user may.
    hours.queryEditableText().setTextContents("12")

    # The choice list the usual way: Alt+Down opens it, Down moves to the first entry, Return
    # chooses it and closes the list.
    p.tab_to("the choice list", lambda n: n == choice)
    p.keys("alt+Down")
    p.wait("the list open", lambda: pyatspi.STATE_EXPANDED in p.states(choice))
    p.keys("Down", "Return")
    p.wait("the list closed, or the screen gone", lambda: (
        screen_of(p) != "questionnaire" or pyatspi.STATE_EXPANDED not in p.states(choice)))
    # The choice reaches the screen in the same pass of the event loop as the close; the send
    # that Return must not make starts there too and takes the screen away at once.
    p.wait("the choice shown, or the screen gone", lambda: (
        screen_of(p) != "questionnaire" or p.text_of(choice) == "Computer"))
    report["stillOnQuestionnaireAfterChoice"] = screen_of(p) == "questionnaire"
    report["closedListAfter"] = p.text_of(choice) if report["stillOnQuestionnaireAfterChoice"] \
        else None

    if report["stillOnQuestionnaireAfterChoice"]:
        p.tab_to("the remarks", lambda n: n == remarks)
        p.type_text("Fine.")
        p.wait("the remark typed", lambda: p.text_of(remarks) == "Fine.")
        # Return in a one-line field is the screen's action: the answers go.
        p.tab_to("the hours", lambda n: n == hours)
        p.keys("Return")
    next_screen(p, "questionnaire")


STEPS = {
    "access code": enter_code,
    "consent": consent,
    "briefing": press_main("Continue"),
    "guide intro": press_main("Watch the video", tab_first=True),
    "guide download": guide_passes,
    "guide player": guide_passes,
    "guide check": guide_check,
    "install": press_main("Install", tab_first=True),
    "open the game": open_game,
    "game picker": pick_game,
    "ready": press_main("Start recording"),
    "recording": recording,
    "stop question": stop_question,
    "notes": notes,
    "questionnaire": questionnaire,
}


# ---- the question about earlier recordings ----

def discard_question(p, answer, report):
    report["step"] = "the question at launch"
    p.wait("the recorder on the accessibility bus", p.application)
    question = p.wait("the question about earlier recordings", lambda: next(
        (n for n in p.nodes() if n.getRoleName() in ("alert", "dialog")
         and p.find("push button", name="Keep")), None))
    keep = p.wait_for("push button", name="Keep")
    discard = p.wait_for("push button", name="Discard")
    report["questionName"] = question.name
    # The window manager makes it the active window, over the main window.
    try:
        p.wait("the question active", lambda: active_window_pid() == str(p.pid)
               and p.focused() in (keep, discard), SETTLE_SECONDS)
    except StepFailed:
        pass
    report["activeIsRecorder"] = active_window_pid() == str(p.pid)
    # The windows as assistive technology places them on the screen: the one that holds the
    # question's answers, and the one that holds the access code.
    main_window = p.top_level(p.wait_for("text", name="Access code"))
    question_window = p.top_level(keep)
    box = extents(question_window)
    main = extents(main_window)
    report["questionGeometry"] = box
    report["mainGeometry"] = main
    report["questionOwnWindow"] = question_window != main_window
    centre = (box[0] + box[2] // 2, box[1] + box[3] // 2)
    report["questionCentreInMain"] = (main[0] <= centre[0] < main[0] + main[2]
                                      and main[1] <= centre[1] < main[1] + main[3])
    # The display's active window is the question's.
    x, y, w, h = geometry(active_window())
    report["activeGeometry"] = [x, y, w, h]
    middle = (x + w // 2, y + h // 2)
    report["activeIsQuestion"] = (box[0] <= middle[0] < box[0] + box[2]
                                  and box[1] <= middle[1] < box[1] + box[3]
                                  and abs(w - box[2]) < 40 and abs(h - box[3]) < 40)
    report["questionFocus"] = p.describe(p.focused())

    # A letter typed at once goes to the question, not to the access code behind it.
    field = p.wait_for("text", name="Access code")
    p.keys("x")
    if answer == "keep":
        # Escape gives the question's cancel answer.
        p.keys("Escape")
    else:
        p.keys("Tab")
        try:
            p.wait("the focus on Discard",
                   lambda: pyatspi.STATE_FOCUSED in p.states(discard), SETTLE_SECONDS)
        except StepFailed:
            pass
        report["focusAfterTab"] = p.describe(p.focused())
        p.keys("space")
    try:
        p.wait("the question answered", lambda: not p.find("push button", name="Keep"),
               SETTLE_SECONDS)
        report["questionAnswered"] = True
    except StepFailed:
        report["questionAnswered"] = False
    report["codeFieldText"] = p.text_of(field)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--code")
    parser.add_argument("--discard", choices=["keep", "discard"])
    # Where "Use another code" is tried: "notes" or "questionnaire".
    parser.add_argument("--other-code-on")
    # How long the walk may take in all: no wait runs past it.
    parser.add_argument("--seconds", type=float, required=True)
    arguments = parser.parse_args()

    report = {"finished": False}
    participant = Participant(arguments.pid, arguments.seconds)
    status = 1
    try:
        if arguments.discard:
            discard_question(participant, arguments.discard, report)
        else:
            walk(participant, arguments.code, report, arguments.other_code_on)
        report["finished"] = True
        status = 0
    except StepFailed as failure:
        report["failedWait"] = failure.what
        report["lastSeen"] = failure.seen
        report["failedStep"] = "%s: waited in vain for %s (last seen: %s)" % (
            report.get("step"), failure.what, failure.seen)
    except Exception as failure:  # the bus or a tool failed: say where
        report["failedStep"] = "%s: %r" % (report.get("step"), failure)
    if not report["finished"]:
        # What was on show when it stopped, to tell a slow step from a wrong turn.
        try:
            report["shown"] = ["%s %r" % (n.getRoleName(), n.name) for n in participant.nodes()]
            report["focusAtTheEnd"] = participant.describe(participant.focused())
            # The application's windows, shown or not, and the X windows of its process.
            app = participant.application()
            report["topLevels"] = [] if app is None else [
                "%s %r%s" % (w.getRoleName(), w.name,
                             "" if participant.showing(w) else " (not showing)")
                for w in (app.getChildAtIndex(i) for i in range(app.childCount))
                if w is not None]
            report["xWindows"] = [
                "%s %r %s" % (w, subprocess.run(["xdotool", "getwindowname", w],
                                                capture_output=True, text=True,
                                                timeout=30).stdout.strip(),
                              subprocess.run(["xdotool", "getwindowgeometry", w],
                                             capture_output=True, text=True,
                                             timeout=30).stdout.split()[3:6])
                for w in subprocess.run(["xdotool", "search", "--pid", str(arguments.pid)],
                                        capture_output=True, text=True,
                                        timeout=30).stdout.split()]
        except Exception as failure:
            report["shown"] = repr(failure)
    with open(arguments.report, "w", encoding="utf-8") as out:
        json.dump(report, out, ensure_ascii=False, indent=1)
    return status


if __name__ == "__main__":
    sys.exit(main())
