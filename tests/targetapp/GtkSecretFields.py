#!/usr/bin/python3
# Fields for secrets whose role does not say so, in GTK 3 or GTK 4 (the first argument, "3" or "4"),
# for the desktop tests that check how Quillet judges them. One field is shown at a time, in a window
# titled "Secret <name>"; each holds the text "secret-<name>" ("Taro" for the ordinary one).
#   shown     labelled "パスワード", after "show password" (its text made visible again)
#   pin       labelled "PIN", input purpose PIN, text visible
#   purpose   no label, input purpose password, placeholder "Password", text visible
#   tooltip   no label, tooltip "Enter your passphrase", text visible
#   peeked    GTK 4 only: a password entry whose text was revealed by its peek icon
#   name      labelled "名前": an ordinary field
# Line commands on standard input, one answer line each:
#   focus <name>   show that field alone and focus it
#   quit
import os
import sys

import gi

VERSION = sys.argv[1] if len(sys.argv) > 1 else "3"
gi.require_version("Gtk", VERSION + ".0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("QuilletGtkSecretFields")


def reply(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def labelled(text, entry):
    label = Gtk.Label.new_with_mnemonic(text)
    label.set_mnemonic_widget(entry)
    return label


def fields():
    out = {}
    shown = Gtk.Entry()
    shown.set_visibility(False)
    shown.set_text("secret-shown")
    shown.set_visibility(True)
    out["shown"] = (labelled("パスワード(_P)", shown), shown)
    pin = Gtk.Entry()
    pin.set_input_purpose(Gtk.InputPurpose.PIN)
    pin.set_text("secret-pin")
    out["pin"] = (labelled("_PIN", pin), pin)
    purpose = Gtk.Entry()
    purpose.set_input_purpose(Gtk.InputPurpose.PASSWORD)
    purpose.set_placeholder_text("Password")
    purpose.set_text("secret-purpose")
    out["purpose"] = (None, purpose)
    tooltip = Gtk.Entry()
    tooltip.set_tooltip_text("Enter your passphrase")
    tooltip.set_text("secret-tooltip")
    out["tooltip"] = (None, tooltip)
    if VERSION == "4":
        peeked = Gtk.PasswordEntry()
        peeked.set_show_peek_icon(True)
        peeked.set_text("secret-peeked")
        text = peeked.get_first_child()
        while text is not None and not isinstance(text, Gtk.Text):
            text = text.get_next_sibling()
        text.set_visibility(True)
        out["peeked"] = (None, peeked)
    name = Gtk.Entry()
    name.set_text("Taro")
    out["name"] = (labelled("名前(_N)", name), name)
    return out


class App:
    def __init__(self, window):
        self.window = window
        self.fields = fields()
        self.rows = {}
        box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for key, (label, entry) in self.fields.items():
            row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
            for widget in (label, entry):
                if widget is None:
                    continue
                if VERSION == "4":
                    row.append(widget)
                else:
                    row.pack_start(widget, False, False, 0)
            self.rows[key] = row
            if VERSION == "4":
                box.append(row)
            else:
                box.pack_start(row, False, False, 0)
        if VERSION == "4":
            window.set_child(box)
        else:
            window.add(box)
            window.show_all()

    def run(self, words):
        if len(words) == 2 and words[0] == "focus" and words[1] in self.fields:
            for key, row in self.rows.items():
                row.set_visible(key == words[1])
            self.window.set_title("Secret " + words[1])
            if VERSION == "4":
                self.window.present()
            else:
                gdk_window = self.window.get_window()
                gi.require_version("GdkX11", "3.0")
                from gi.repository import GdkX11

                self.window.present_with_time(GdkX11.x11_get_server_time(gdk_window))
            self.fields[words[1]][1].grab_focus()
            return "ok"
        if words == ["quit"]:
            (loop.quit if VERSION == "4" else Gtk.main_quit)()
            return "ok"
        return "error command"


def serve(app):
    pending = bytearray()

    def on_input(fd, _condition):
        data = os.read(fd, 65536)
        if not data:
            (loop.quit if VERSION == "4" else Gtk.main_quit)()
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
    GLib.idle_add(lambda: reply("ready") and False)


if VERSION == "4":
    loop = GLib.MainLoop()
    window = Gtk.Window(title="Secret")
    window.set_default_size(400, 80)
    window.present()
    serve(App(window))
    loop.run()
else:
    window = Gtk.Window(title="Secret")
    window.set_default_size(400, 80)
    serve(App(window))
    Gtk.main()
