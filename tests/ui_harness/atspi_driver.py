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


def run(options):
    if options.command == "apps":
        for app in Selector(options).applications():
            print("%d %s" % (app.get_process_id(), app.get_name()))
        return 0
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
    parser.add_argument("command", choices=("wait", "press", "read", "type", "tree", "apps"))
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
