#!/usr/bin/python3
# The GTK 3 counterpart of TargetApp.cpp, for the desktop tests to type into: a GtkEntry, a GtkTextView,
# an entry with hidden text (a password field to accessibility), a field that accepts a paste but
# exposes no text, a second window with one entry, and a label field for large windows. It speaks the
# same line protocol on standard input as the Qt application; one line answers each command.
#   focus line|editor|password|pin|sink|other   activate the window of that field and focus it
#   settext line|editor|pin <b64>               replace the field's text
#   select line|editor <start> <length>         set the selection (length 0: the caret)
#   text line|editor|sink|other|pin             -> "ok <b64>"
#   title <b64>                                 set the main window's title
#   lag <ms>                                    be busy for <ms> before handling the next paste
#   labels <count>                              add <count> labels before the password field
#   setclip text/plain <b64>                    own the clipboard with this text
#   quit
# The pin field holds a secret with visible text: input purpose PIN.
import base64
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

GLib.set_prgname("QuilletGtkTarget")
Gdk.set_program_class("QuilletGtkTarget")


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class PasteSink(Gtk.DrawingArea):
    """Takes Control+V like a text field, but has no text interface."""

    def __init__(self):
        super().__init__()
        self.content = ""
        self.set_can_focus(True)
        self.set_size_request(200, 30)
        self.add_events(Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.BUTTON_PRESS_MASK)
        self.connect("key-press-event", self.on_key)

    def on_key(self, _widget, event):
        if event.state & Gdk.ModifierType.CONTROL_MASK and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
            text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
            self.content += text or ""
            return True
        return False


class App:
    def __init__(self):
        self.lag_ms = 0
        # Focusing an entry keeps the selection the test set, as a Qt line edit does.
        Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)
        self.window = Gtk.Window(title="Quillet Target")
        self.window.set_default_size(500, 400)
        self.box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        self.line = Gtk.Entry()
        self.editor = Gtk.TextView()
        self.editor.set_size_request(400, 150)
        self.password = Gtk.Entry()
        self.password.set_visibility(False)
        self.pin = Gtk.Entry()
        self.pin.set_input_purpose(Gtk.InputPurpose.PIN)
        self.sink = PasteSink()
        self.labels = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        scroller = Gtk.ScrolledWindow()
        scroller.set_size_request(400, 60)
        scroller.add(self.labels)
        for widget in (self.line, self.editor, scroller, self.password, self.pin, self.sink):
            self.box.pack_start(widget, False, False, 0)
        self.window.add(self.box)
        self.window.connect("key-press-event", self.on_key)
        self.window.show_all()

        self.other_window = Gtk.Window(title="Quillet Target Other")
        self.other_window.set_default_size(300, 80)
        self.other_window.move(600, 0)
        self.other = Gtk.Entry()
        self.other_window.add(self.other)
        self.other_window.connect("key-press-event", self.on_key)
        self.other_window.show_all()

        self.fields = {
            "line": self.line,
            "editor": self.editor,
            "password": self.password,
            "pin": self.pin,
            "sink": self.sink,
            "other": self.other,
        }

    def on_key(self, _widget, event):
        if event.state & Gdk.ModifierType.CONTROL_MASK and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
            if self.lag_ms > 0:
                time.sleep(self.lag_ms / 1000.0)
                self.lag_ms = 0
        return False

    def text_of(self, name):
        if name in ("line", "other", "pin"):
            return self.fields[name].get_text()
        if name == "editor":
            buffer = self.editor.get_buffer()
            return buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        if name == "sink":
            return self.sink.content
        return None

    def run(self, words):
        command = words[0] if words else ""
        if command == "focus" and len(words) == 2 and words[1] in self.fields:
            field = self.fields[words[1]]
            top = field.get_toplevel()
            gdk_window = top.get_window()
            stamp = GdkX11.x11_get_server_time(gdk_window) if gdk_window else Gdk.CURRENT_TIME
            top.present_with_time(stamp)
            field.grab_focus()
            return "ok"
        if command == "settext" and len(words) == 3:
            text = base64.b64decode(words[2]).decode("utf-8")
            if words[1] in ("line", "pin"):
                self.fields[words[1]].set_text(text)
            elif words[1] == "editor":
                self.editor.get_buffer().set_text(text)
            else:
                return "error field"
            return "ok"
        if command == "select" and len(words) == 4:
            start, length = int(words[2]), int(words[3])
            if words[1] == "line":
                self.line.select_region(start, start + length)
            elif words[1] == "editor":
                buffer = self.editor.get_buffer()
                buffer.select_range(buffer.get_iter_at_offset(start + length), buffer.get_iter_at_offset(start))
            else:
                return "error field"
            return "ok"
        if command == "text" and len(words) == 2:
            text = self.text_of(words[1])
            if text is None:
                return "error field"
            return "ok " + base64.b64encode(text.encode("utf-8")).decode("ascii")
        if command == "title" and len(words) >= 2:
            self.window.set_title(base64.b64decode(words[1]).decode("utf-8"))
            return "ok"
        if command == "lag" and len(words) == 2:
            self.lag_ms = int(words[1])
            return "ok"
        if command == "labels" and len(words) == 2:
            for index in range(int(words[1])):
                self.labels.pack_start(Gtk.Label(label="label %d" % index), False, False, 0)
            self.labels.show_all()
            return "ok"
        if command == "setclip" and len(words) == 3 and words[1] == "text/plain":
            clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
            clipboard.set_text(base64.b64decode(words[2]).decode("utf-8"), -1)
            return "ok"
        if command == "quit":
            Gtk.main_quit()
            return "ok"
        return "error command"


def main():
    app = App()
    pending = bytearray()

    def on_input(fd, _condition):
        data = os.read(fd, 65536)
        if not data:
            Gtk.main_quit()  # the test went away
            return False
        pending.extend(data)
        while b"\n" in pending:
            end = pending.index(b"\n")
            line = bytes(pending[:end]).decode("utf-8")
            del pending[: end + 1]
            try:
                answer = app.run(line.split(" "))
            except Exception as error:  # a bad command must not end the application
                answer = "error " + type(error).__name__
            reply(answer)
        return True

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP,
                          on_input)
    # Ready once the windows are mapped, like the Qt application.
    GLib.idle_add(lambda: reply("ready") and False)
    Gtk.main()


if __name__ == "__main__":
    main()
