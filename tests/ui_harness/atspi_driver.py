#!/usr/bin/python3
"""Drives a program through the accessibility bus, as assistive technology does.

Controls are found by role and accessible name (the label of the active language; --key reads
it from the text catalogue). Only controls that are showing count, unless --any is given.

  atspi_driver.py wait  [selector] [--gone] [--timeout S]   until one shows (or none does)
  atspi_driver.py press [selector] [--timeout S]            waits for it, then presses it
  atspi_driver.py read  [selector] [--timeout S]            waits for it, prints it
  atspi_driver.py type  [selector] --text TEXT [--timeout S] waits for a text field, sets its text
  atspi_driver.py tree  [--pid PID | --app NAME]            prints what shows, for a failed run
  atspi_driver.py apps                                      prints the registered programs
  atspi_driver.py focused [--pid PID]                       prints the control with the keyboard
                                                            focus and its ancestors
  atspi_driver.py focus-to [selector] --keys-tool X11-TOOL [--max N]
                                                            presses Tab until that control has
                                                            the focus
  atspi_driver.py walk --pid PID --keys-tool X11-TOOL [--lang LANG] [--within NAME |
                       --within-key KEY] [--max N]          walks the focus chain with Tab, then
                                                            Shift+Tab, and checks each control
                                                            (see walk_chain)

selector: [--pid PID | --app NAME] [--role ROLE] [--name TEXT | --key KEY [--lang LANG]
          [--arg NAME=VALUE]...] [--description TEXT | --description-key KEY]
          [--state STATE]... [--in-window] [--any]

ROLE and STATE are AT-SPI names ("push button", "label", "frame"; "active", "focused").
--in-window leaves the program's windows themselves out (a page named like the window).
Exits 0 on success, 1 when the time ran out or the program ended (with what was showing),
2 on wrong usage.
"""

import argparse
import glob
import json
import os
import re
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The bindings flag calls they have newer names for; the older ones work alike.
warnings.filterwarnings("ignore", category=DeprecationWarning)

CATALOGUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "l10n", "catalogues")
# Deep enough for any window of ours; bounds a walk of a broken tree.
MAX_NODES = 20000
POLL = 0.1
# The names a toolkit gives its press action, first match wins.
PRESS_ACTIONS = ("press", "click", "activate", "toggle")


class UsageError(Exception):
    pass


def catalogue_text(key, lang, args):
    """The text of `key` in the catalogue of `lang`, its {placeholders} filled from `args`."""
    found = None
    for path in sorted(glob.glob(os.path.join(CATALOGUES, "**", lang + ".json"), recursive=True)):
        with open(path, encoding="utf-8") as f:
            entry = json.load(f).get(key)
        if entry is not None:
            found = entry
            break
    if found is None:
        raise UsageError('no text "%s" in the %s catalogue' % (key, lang))
    # The English catalogue describes each text ({"text": ..., "params": ...}); the others give
    # the text alone. Plural forms and select cases are left to --name.
    text = found.get("text") if isinstance(found, dict) else found
    if not isinstance(text, str):
        raise UsageError('"%s" is a plural or select text: give its label with --name' % key)
    for name, value in args.items():
        text = text.replace("{%s}" % name, value)
    if re.search(r"\{[^}]*\}", text):
        raise UsageError('the text "%s" needs --arg for: %s' % (key, text))
    return text


def state_type(name):
    attribute = name.strip().upper().replace("-", "_").replace(" ", "_")
    value = getattr(Atspi.StateType, attribute, None)
    if value is None:
        raise UsageError("unknown state: %s" % name)
    return value


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Selector:
    def __init__(self, options):
        self.pid = options.pid
        self.app = options.app
        self.role = options.role
        self.in_window = options.in_window
        self.states = [state_type(s) for s in options.state or []]
        self.any = options.any
        args = {}
        for item in options.arg or []:
            if "=" not in item:
                raise UsageError("--arg wants NAME=VALUE: %s" % item)
            name, value = item.split("=", 1)
            args[name] = value
        if options.key is not None:
            if options.name is not None:
                raise UsageError("give --name or --key, not both")
            self.name = catalogue_text(options.key, options.lang, args)
        else:
            self.name = options.name
        if options.description_key is not None:
            if options.description is not None:
                raise UsageError("give --description or --description-key, not both")
            self.description = catalogue_text(options.description_key, options.lang, args)
        else:
            self.description = options.description

    def describe(self):
        parts = [self.role or "anything"]
        if self.name is not None:
            parts.append('"%s"' % self.name)
        if self.description is not None:
            parts.append('described "%s"' % self.description)
        if self.states:
            parts.append("[%s]" % ", ".join(s.value_nick for s in self.states))
        if self.pid is not None:
            parts.append("of process %d" % self.pid)
        elif self.app is not None:
            parts.append('of "%s"' % self.app)
        return " ".join(parts)

    def applications(self):
        desktop = Atspi.get_desktop(0)
        apps = []
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            try:
                if self.pid is not None and app.get_process_id() != self.pid:
                    continue
                if self.app is not None and app.get_name() != self.app:
                    continue
            except gi.repository.GLib.Error:
                continue  # a program that went away meanwhile
            apps.append(app)
        return apps

    def matches(self, node, role, states, depth):
        if self.role is not None and role != self.role:
            return False
        if self.in_window and depth == 0:
            return False
        if self.name is not None and (node.get_name() or "") != self.name:
            return False
        if self.description is not None and (node.get_description() or "") != self.description:
            return False
        return all(states.contains(s) for s in self.states)


def walk(app, visible_only):
    """(node, role, states, depth) of every node below the application, depth first; the
    program's windows have depth 0."""
    # A fresh read each time: a cached tree may miss what changed since.
    app.clear_cache()
    seen = 0
    stack = [(app.get_child_at_index(i), 0) for i in reversed(range(app.get_child_count()))]
    while stack and seen < MAX_NODES:
        node, depth = stack.pop()
        if node is None:
            continue
        seen += 1
        try:
            states = node.get_state_set()
            if visible_only and not states.contains(Atspi.StateType.SHOWING):
                continue
            role = node.get_role_name()
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            continue  # gone while we looked
        yield node, role, states, depth
        stack.extend((node.get_child_at_index(i), depth + 1) for i in reversed(range(count)))


def find(selector):
    found = []
    for app in selector.applications():
        for node, role, states, depth in walk(app, not selector.any):
            if selector.matches(node, role, states, depth):
                found.append(node)
    return found


def describe_node(node):
    try:
        states = node.get_state_set().get_states()
        names = ",".join(sorted(s.value_nick for s in states))
        text = ""
        if "Text" in node.get_interfaces():
            text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
        line = '%s "%s" [%s]' % (node.get_role_name(), node.get_name() or "", names)
        if text and text != node.get_name():
            line += ' text "%s"' % text
        if node.get_description():
            line += ' described "%s"' % node.get_description()
        return line
    except gi.repository.GLib.Error as error:
        return "(gone: %s)" % error.message


def showing(selector, limit=60):
    """What shows of the selected programs, one line each, for a failure message."""
    lines = []
    for app in selector.applications():
        lines.append('program "%s" (process %d):' % (app.get_name(), app.get_process_id()))
        for node, role, _, depth in walk(app, True):
            if len(lines) >= limit:
                lines.append("  ...")
                return lines
            lines.append('%s%s "%s"' % ("  " * (depth + 1), role, node.get_name() or ""))
    return lines or ["no program of that selection is on the accessibility bus"]


def await_condition(selector, gone, timeout):
    """The matching nodes once the condition holds; raises TimeoutError otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        if selector.pid is not None and not pid_alive(selector.pid) and not gone:
            raise ProcessLookupError("process %d has ended" % selector.pid)
        nodes = find(selector)
        if bool(nodes) != gone:
            return nodes
        if time.monotonic() >= deadline:
            raise TimeoutError()
        time.sleep(POLL)


def fail(selector, what, timeout):
    print("atspi_driver: %s within %g s; showing:" % (what, timeout), file=sys.stderr)
    for line in showing(selector):
        print("  " + line, file=sys.stderr)
    return 1


def press(node):
    if "Action" not in node.get_interfaces():
        raise UsageError("%s has no action" % describe_node(node))
    names = [Atspi.Action.get_action_name(node, i).lower() for i in range(Atspi.Action.get_n_actions(node))]
    for wanted in PRESS_ACTIONS:
        if wanted in names:
            return Atspi.Action.do_action(node, names.index(wanted))
    raise UsageError("%s has no press action (it has: %s)" % (describe_node(node), ", ".join(names)))


def set_text(node, text):
    """Replaces a field's text as assistive technology does, and checks that it took."""
    if "EditableText" not in node.get_interfaces():
        raise UsageError("%s takes no text" % describe_node(node))
    if not Atspi.EditableText.set_text_contents(node, text):
        return False
    # A password field reads back masked: its length is what can be compared.
    return Atspi.Text.get_character_count(node) == len(text)


# The roles a control that takes the keyboard focus may have, and what it must then do.
PRESSABLE_ROLES = ("push button", "link", "page tab", "menu item")
CHECKABLE_ROLES = ("check box", "radio button", "toggle button")
TEXT_ROLES = ("text", "password text", "entry", "spin button")
# A document frame: read-only content that takes the focus to be scrolled and read.
OTHER_ROLES = ("combo box", "slider", "list", "list box", "tree", "table", "document frame")
FOCUS_POLL = 0.05


def find_focused(pid):
    """The showing control of process `pid` that has the keyboard focus, or None."""
    selector = Selector(argparse.Namespace(pid=pid, app=None, role=None, in_window=False, state=["focused"],
                                           any=False, arg=None, key=None, name=None, lang="en",
                                           description_key=None, description=None))
    for app in selector.applications():
        for node, _, states, _ in walk(app, True):
            if states.contains(Atspi.StateType.FOCUSED):
                return node
    return None


def ancestors(node):
    """(role, name) of each ancestor of `node`, nearest first, up to the application."""
    chain = []
    try:
        parent = node.get_parent()
        while parent is not None and parent.get_role_name() != "application" and len(chain) < 100:
            chain.append((parent.get_role_name(), parent.get_name() or ""))
            parent = parent.get_parent()
    except gi.repository.GLib.Error:
        pass
    return chain


def identity(node):
    """What tells one control from another in a focus chain: its object on the bus (a page that
    scrolls moves them), with its role and name to show."""
    try:
        return (node.get_role_name(), node.get_name() or "", node.path)
    except gi.repository.GLib.Error:
        return None


def label_of(key):
    return '%s "%s"' % (key[0], key[1]) if key else "nothing"


def press_key(options, key):
    import subprocess

    result = subprocess.run([options.keys_tool, "keys", str(options.pid), key], capture_output=True, text=True)
    if result.returncode != 0:
        raise KeyError("the key %s could not be pressed: %s" % (key, result.stderr.strip()))


def next_focus(options, key, before):
    """Presses `key` and returns the control that then has the focus (the same one when the
    focus stays, after a short wait)."""
    press_key(options, key)
    deadline = time.monotonic() + 1.5
    node = None
    while time.monotonic() < deadline:
        node = find_focused(options.pid)
        if node is not None and identity(node) != before:
            return node
        time.sleep(FOCUS_POLL)
    return node


def catalogue_texts(lang):
    """Every plain text of a language's catalogues."""
    texts = set()
    for path in glob.glob(os.path.join(CATALOGUES, "**", lang + ".json"), recursive=True):
        with open(path, encoding="utf-8") as f:
            for entry in json.load(f).values():
                text = entry.get("text") if isinstance(entry, dict) else entry
                if isinstance(text, str) and text.strip():
                    texts.add(text)
    return texts


def check_control(node, options, english, active):
    """What is wrong with a control that took the focus, as announced; empty when nothing."""
    problems = []
    chain = ancestors(node) if options.within is not None else []
    role = node.get_role_name()
    name = (node.get_name() or "").strip()
    states = node.get_state_set()
    interfaces = node.get_interfaces()
    actions = []
    if "Action" in interfaces:
        actions = [Atspi.Action.get_action_name(node, i).lower() for i in range(Atspi.Action.get_n_actions(node))]
    if not name:
        problems.append("it has no name")
    elif re.search(r"\{[^}]*\}", name):
        problems.append("its name has an unfilled placeholder")
    # A language's own name (an option of the language list) is said in that language, with the
    # active language's name for it as the description.
    elif (options.lang != "en" and name in english and name not in active and
          (node.get_description() or "").strip() not in active):
        problems.append("its name is English, not %s" % options.lang)
    if role in PRESSABLE_ROLES or role in CHECKABLE_ROLES:
        if not any(a in actions for a in PRESS_ACTIONS):
            problems.append("a %s that cannot be pressed" % role)
    # Qt 6.4's bridge publishes no checkable state (the widget tests check it where Qt keeps it):
    # a check box or radio button shows it can be checked by its toggle or press action alone.
    if role == "push button" and states.contains(Atspi.StateType.CHECKABLE):
        problems.append("a push button that is checkable (a toggle)")
    if role in TEXT_ROLES and "EditableText" not in interfaces and not states.contains(Atspi.StateType.READ_ONLY):
        problems.append("a %s that takes no text" % role)
    if role == "document frame" and not states.contains(Atspi.StateType.READ_ONLY):
        problems.append("a document frame that can be edited")
    if role not in PRESSABLE_ROLES + CHECKABLE_ROLES + TEXT_ROLES + OTHER_ROLES:
        problems.append("announced as %s, which is no control" % role)
    # Inside the overlay: below a node of its name other than the window (an alert may be named
    # like the product, as the window is).
    if options.within is not None and not any(n == options.within for _, n in chain[:-1]):
        problems.append('it is outside "%s"' % options.within)
    return problems


def focus_chain(options, key, start):
    """The controls `key` walks through from `start` until it comes to one it passed before, and
    where in the list that one is (None when the focus went nowhere or the walk was too long)."""
    chain = [start]
    index = {start: 0}
    current = start
    while len(chain) <= options.max:
        node = next_focus(options, key, current)
        current = identity(node) if node is not None else None
        if current is None:
            return chain, None
        if current in index:
            return chain, index[current]
        index[current] = len(chain)
        chain.append(current)
        options.seen.setdefault(current, node)
    return chain, None


def walk_chain(options):
    """Tab from the focused control round to where it repeats, then Shift+Tab the same way back:
    the two orders must be each other's reverse. Each control that had the focus on the way
    (the first one too: it is announced as well) must have a role it behaves as (a button can be
    pressed, a check box checked, a field typed into), a name in the active language and, with
    --within, lie inside that overlay."""
    english = catalogue_texts("en")
    active = catalogue_texts(options.lang)
    start_node = find_focused(options.pid)
    if start_node is None:
        start_node = next_focus(options, "tab", None)
    if start_node is None:
        print("atspi_driver: no control has the keyboard focus, also after Tab", file=sys.stderr)
        return 1
    start = identity(start_node)
    options.seen = {start: start_node}
    failures = []
    chain, loop_at = focus_chain(options, "tab", start)
    cycle = chain[loop_at:] if loop_at is not None else []
    if loop_at is None:
        failures.append("Tab did not come round within %d steps: %s" % (
            options.max, " > ".join(label_of(k) for k in chain)))
    else:
        back, back_at = focus_chain(options, "shift+tab", cycle[0])
        expected = [cycle[0]] + list(reversed(cycle[1:]))
        if back_at != 0 or back != expected:
            failures.append("Shift+Tab does not walk back the way Tab came: Tab %s; Shift+Tab %s" % (
                " > ".join(label_of(k) for k in cycle), " > ".join(label_of(k) for k in back)))
    for key in chain:
        node = options.seen.get(key)
        if node is None:
            continue
        try:
            problems = check_control(node, options, english, active)
        except gi.repository.GLib.Error as error:
            problems = ["gone while checked: %s" % error.message]
        for problem in problems:
            line = "%s: %s" % (label_of(key), problem)
            if line not in failures:
                failures.append(line)
    for key in chain:
        print(label_of(key))
    if failures:
        for failure in failures:
            print("atspi_driver: %s" % failure, file=sys.stderr)
        return 1
    return 0


def focus_to(options, selector):
    """Tabs until the focus is on a control `selector` matches."""
    node = find_focused(options.pid)
    passed = []
    for _ in range(options.max + 1):
        if node is not None:
            states = node.get_state_set()
            if selector.matches(node, node.get_role_name(), states, 1):
                print("focused: %s" % describe_node(node))
                return 0
            passed.append(label_of(identity(node)))
        node = next_focus(options, "tab", identity(node) if node is not None else None)
    print("atspi_driver: Tab did not reach %s within %d steps; it went: %s" % (
        selector.describe(), options.max, " > ".join(passed)), file=sys.stderr)
    return 1


def run(options):
    if options.command == "apps":
        for app in Selector(options).applications():
            print("%d %s" % (app.get_process_id(), app.get_name()))
        return 0
    if options.command == "focused":
        node = find_focused(options.pid)
        if node is None:
            print("atspi_driver: no control has the keyboard focus", file=sys.stderr)
            return 1
        print(describe_node(node))
        for role, name in ancestors(node):
            print('  in %s "%s"' % (role, name))
        return 0
    if options.command in ("walk", "focus-to"):
        if options.pid is None or options.keys_tool is None:
            raise UsageError("%s needs --pid and --keys-tool" % options.command)
        if options.within_key is not None:
            options.within = catalogue_text(options.within_key, options.lang, {})
        try:
            if options.command == "walk":
                return walk_chain(options)
            return focus_to(options, Selector(options))
        except KeyError as error:
            print("atspi_driver: %s" % error.args[0], file=sys.stderr)
            return 1
    selector = Selector(options)
    if options.command == "tree":
        for line in showing(selector, limit=MAX_NODES):
            print(line)
        return 0

    gone = options.command == "wait" and options.gone
    try:
        nodes = await_condition(selector, gone, options.timeout)
    except TimeoutError:
        what = "%s still shows" % selector.describe() if gone else "no %s showed" % selector.describe()
        return fail(selector, what, options.timeout)
    except ProcessLookupError as error:
        print("atspi_driver: %s while waiting for %s" % (error, selector.describe()), file=sys.stderr)
        return 1
    if gone:
        print("gone: %s" % selector.describe())
        return 0
    if options.command == "press":
        if not press(nodes[0]):
            print("atspi_driver: pressing %s failed" % describe_node(nodes[0]), file=sys.stderr)
            return 1
        print("pressed: %s" % describe_node(nodes[0]))
        return 0
    if options.command == "type":
        if not set_text(nodes[0], options.text):
            print("atspi_driver: the text of %s could not be set" % describe_node(nodes[0]), file=sys.stderr)
            return 1
        print("typed into: %s" % describe_node(nodes[0]).split(" text ")[0])
        return 0
    for node in nodes:
        print(describe_node(node))
    return 0


def parse(argv):
    parser = argparse.ArgumentParser(prog="atspi_driver.py", description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=("wait", "press", "read", "type", "tree", "apps", "focused", "focus-to",
                                            "walk"))
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--pid", type=int)
    target.add_argument("--app")
    parser.add_argument("--role")
    parser.add_argument("--name")
    parser.add_argument("--key")
    parser.add_argument("--lang", default="en")
    parser.add_argument("--arg", action="append")
    parser.add_argument("--description")
    parser.add_argument("--description-key")
    parser.add_argument("--state", action="append")
    parser.add_argument("--in-window", action="store_true")
    parser.add_argument("--any", action="store_true")
    parser.add_argument("--gone", action="store_true")
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--text")
    parser.add_argument("--keys-tool")
    parser.add_argument("--within")
    parser.add_argument("--within-key")
    parser.add_argument("--max", type=int, default=60)
    options = parser.parse_args(argv)
    if (options.command == "type") != (options.text is not None):
        parser.error("--text goes with type, and type needs it")
    if options.gone and options.command != "wait":
        parser.error("--gone goes with wait")
    if options.timeout <= 0 or options.timeout > 300:
        parser.error("--timeout is from 0 to 300 seconds")
    return options


def main(argv):
    options = parse(argv)
    try:
        return run(options)
    except UsageError as error:
        print("atspi_driver: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
