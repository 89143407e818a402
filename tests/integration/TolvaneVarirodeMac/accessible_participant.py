#!/usr/bin/python3
"""A participant who uses only the keyboard and a screen reader, against the DEV recorder's real
window: everything read and done through the accessibility bus (AT-SPI), as a screen reader
does, and the keys a participant presses sent to the display with xdotool.

    accessible_participant.py --pid PID --code CODE --report FILE

Walks from the access code to the receipt with a questionnaire session of the local platform
(the recording stopped early through the stop question), and writes what it met to FILE as one
JSON object: the order of the stop question's children, the Tab stops without a name on the
notes and questionnaire screens, whether Return in the notes' comment adds a line, what the
closed choice list reads before and after an entry is chosen with Alt+Down, Down, Return, and
whether the questionnaire was still on show after that choice. "finished" is true when the walk
reached the receipt; otherwise "failedStep" says where it stopped. The test that runs it checks
these and what the platform received. Every wait polls the tree against a deadline.
"""

import argparse
import json
import subprocess
import sys
import time

import pyatspi

# Bounds for a busy machine (a sanitizer build, other suites beside it), never waits in the
# normal case: each step goes on as soon as what it waits for shows.
STEP_SECONDS = 120
POLL_SECONDS = 0.1


class StepFailed(Exception):
    pass


class Participant:
    def __init__(self, pid):
        self.pid = pid
        self.app = None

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
        app = self.application()
        if app is None:
            return []
        found = []

        def walk(node):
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
                found.append(child)
                walk(child)

        walk(app)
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

    def wait(self, what, condition, seconds=STEP_SECONDS):
        deadline = time.monotonic() + seconds
        while True:
            try:
                value = condition()
            except Exception:  # the tree changed while it was read
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise StepFailed(what)
            time.sleep(POLL_SECONDS)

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

    # ---- acting ----

    @staticmethod
    def act(node, action):
        actions = node.queryAction()
        for i in range(actions.nActions):
            if actions.getName(i) == action:
                actions.doAction(i)
                return
        raise StepFailed("no %s action on %r" % (action, node.name))

    def press(self, name):
        button = self.wait_for("push button", name=name)
        self.wait("%r enabled" % name, lambda: pyatspi.STATE_ENABLED in self.states(button))
        self.act(button, "Press")

    def focus(self, node):
        node.queryComponent().grabFocus()
        self.wait("focus on %r" % node.name, lambda: pyatspi.STATE_FOCUSED in self.states(node))

    def window_in_front(self):
        """The recorder's window takes the keys: it is the display's active window."""
        listed = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name", "Tolvane"],
            capture_output=True, text=True).stdout.split()
        for window in listed:
            subprocess.run(["xdotool", "windowactivate", "--sync", window],
                           capture_output=True, timeout=30)

        def active():
            shown = subprocess.run(["xdotool", "getactivewindow", "getwindowpid"],
                                   capture_output=True, text=True).stdout.strip()
            return shown == str(self.pid)

        self.wait("the recorder's window in front", active)

    @staticmethod
    def keys(*names):
        for name in names:
            subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True, timeout=30)


def walk(p, code, report):
    p.wait("the recorder on the accessibility bus", p.application)

    report["step"] = "access code"
    field = p.wait_for("text", name="Access code")
    field.queryEditableText().setTextContents(code)
    p.press("Continue")

    report["step"] = "consent"
    p.wait_for("push button", name="I agree")
    for box in [n for n in p.nodes() if n.getRoleName() == "check box"]:
        if pyatspi.STATE_CHECKED not in p.states(box):
            p.act(box, "Toggle")
    p.press("I agree")

    report["step"] = "briefing"
    p.wait_for("label", name="Before you play")
    p.press("Continue")

    report["step"] = "install"
    p.press("Install")
    p.press("Open the game")

    # The window finds the game it opened by itself; when it cannot tell which window is the
    # game, it asks: the list is worked from the keyboard, Return uses the game chosen.
    report["step"] = "game"
    # A copy of the test game that another run on this machine opened keeps this one from
    # opening ("already running"): the participant tries again, as the window asks, once that
    # copy is gone.
    tried = [time.monotonic()]

    def game_or_question():
        found = (p.find("push button", name="Start recording")
                 or p.find("push button", name="Use this game"))
        if found:
            return found
        if time.monotonic() - tried[0] > 2 and p.find("label", prefix="The game is already running"):
            again = p.find("push button", name="Open the game")
            if again is not None and pyatspi.STATE_ENABLED in p.states(again):
                tried[0] = time.monotonic()
                report["openedAgain"] = report.get("openedAgain", 0) + 1
                p.act(again, "Press")
        return None

    p.wait("the game found, or the question which it is", game_or_question, seconds=420)
    if p.find("push button", name="Use this game"):
        report["pickedTheGame"] = True
        games = p.wait_for("list", name="Running applications")
        p.window_in_front()
        p.focus(games)
        entries = p.wait("the test game listed", lambda: (lambda items: items if any(
            "Tolvane Test Game" in n.name for n in items) else None)(
            [games.getChildAtIndex(i) for i in range(games.childCount)
             if games.getChildAtIndex(i).getRoleName() == "list item"]))
        wanted = next(i for i, n in enumerate(entries) if "Tolvane Test Game" in n.name)
        p.keys("Home", *(["Down"] * wanted))
        p.wait("the test game chosen",
               lambda: pyatspi.STATE_SELECTED in p.states(entries[wanted]))
        p.keys("Return")

    report["step"] = "recording"
    p.press("Start recording")
    # A few seconds on record, so the early stop leaves a recording to send.
    p.wait("two seconds recorded", lambda: next(
        (n for n in p.nodes() if n.getRoleName() == "label" and n.name.startswith("Recorded ")
         and n.name not in ("Recorded 0:00", "Recorded 0:01")), None))
    p.press("Stop")
    alert = p.wait("the stop question", lambda: next(
        (n for n in p.nodes() if n.getRoleName() == "alert"), None))
    p.wait("the stop question's buttons", lambda: p.find("push button", name="Stop recording"))
    report["stopAlertChildren"] = []
    for i in range(alert.childCount):
        child = alert.getChildAtIndex(i)
        report["stopAlertChildren"].append(child.getRoleName())
    p.press("Stop recording")

    report["step"] = "notes"
    comment = p.wait_for("text", prefix="Anything else?")
    p.wait_for("push button", name="Send notes")
    groups = [n for n in p.nodes() if n.getRoleName() in ("panel", "grouping") and n.name]
    report["ratingGroupRole"] = groups[0].getRoleName() if groups else None
    report["notesUnnamedStops"] = p.unnamed_stops()
    for group in groups:
        p.act(group.getChildAtIndex(2), "Toggle")
    comment.queryEditableText().setTextContents("The harbour level felt long.")
    p.window_in_front()
    p.focus(comment)
    p.keys("End", "Return")
    # Either the comment takes the line, or the screen's action sent the notes and the
    # questionnaire comes.
    p.wait("Return in the comment answered", lambda: (
        (p.text_of(comment) or "").endswith("\n") or p.find("label", name="Questionnaire")))
    report["notesReturnAddsLine"] = bool(
        p.find("push button", name="Send notes") and (p.text_of(comment) or "").endswith("\n"))
    if p.find("push button", name="Send notes"):
        # Return on a rating's segment is the screen's action: the notes go.
        p.focus(groups[-1].getChildAtIndex(2))
        p.keys("Return")

    report["step"] = "questionnaire"
    choice = p.wait_for("combo box", prefix="Where do you play most?")
    hours = p.wait_for("text", prefix="Hours a week you play")
    remarks = p.wait_for("text", prefix="Anything else?")
    overall = p.wait_for("panel", prefix="How was the game overall?")
    report["questionnaireUnnamedStops"] = p.unnamed_stops()
    report["closedListBefore"] = p.text_of(choice)
    p.act(overall.getChildAtIndex(3), "Toggle")
    hours.queryEditableText().setTextContents("12")

    # The choice list the usual way: Alt+Down opens it, Down moves to the first entry, Return
    # chooses it and closes the list.
    p.window_in_front()
    p.focus(choice)
    p.keys("alt+Down")
    p.wait("the list open", lambda: pyatspi.STATE_EXPANDED in p.states(choice))
    p.keys("Down", "Return")
    p.wait("the list closed, or the screen gone", lambda: (
        not p.find("push button", name="Send answers")
        or pyatspi.STATE_EXPANDED not in p.states(choice)))
    # The choice reaches the screen in the same pass of the event loop as the close; the send
    # that Return must not make starts there too and takes the screen away at once.
    p.wait("the choice shown, or the screen gone", lambda: (
        not p.find("push button", name="Send answers") or p.text_of(choice) == "Computer"))
    report["stillOnQuestionnaireAfterChoice"] = bool(p.find("push button", name="Send answers"))
    report["closedListAfter"] = p.text_of(choice) if report["stillOnQuestionnaireAfterChoice"] \
        else None

    if report["stillOnQuestionnaireAfterChoice"]:
        remarks.queryEditableText().setTextContents("Fine.")
        p.wait("the remark shown", lambda: p.text_of(remarks) == "Fine.")
        # Return in a one-line field is the screen's action: the answers go.
        p.focus(hours)
        p.keys("Return")

    report["step"] = "receipt"
    p.wait_for("label", name="Thank you!")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--code", required=True)
    parser.add_argument("--report", required=True)
    arguments = parser.parse_args()

    report = {"finished": False}
    participant = Participant(arguments.pid)
    status = 1
    try:
        walk(participant, arguments.code, report)
        report["finished"] = True
        status = 0
    except StepFailed as failure:
        report["failedStep"] = "%s: waited in vain for %s" % (report.get("step"), failure)
    except Exception as failure:  # the bus or a tool failed: say where
        report["failedStep"] = "%s: %r" % (report.get("step"), failure)
    if not report["finished"]:
        # What was on show when it stopped, to tell a slow step from a wrong turn.
        try:
            report["shown"] = ["%s %r" % (n.getRoleName(), n.name) for n in participant.nodes()]
        except Exception as failure:
            report["shown"] = repr(failure)
    with open(arguments.report, "w", encoding="utf-8") as out:
        json.dump(report, out, ensure_ascii=False, indent=1)
    return status


if __name__ == "__main__":
    sys.exit(main())
