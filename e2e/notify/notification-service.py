#!/usr/bin/python3
"""A desktop notification service for the window tests.

Owns org.freedesktop.Notifications on the session bus, records every call
(and every launcher count signal seen on the bus) as one JSON line in the
file named by its argument, and emits ActionInvoked when a test asks:

  gdbus call --session --dest org.freedesktop.Notifications \
    --object-path /org/freedesktop/Notifications \
    --method org.vorn.tests.NotificationService.Invoke ID ACTION
"""

import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACES = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.vorn.tests.NotificationService">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


class Service:
    def __init__(self, record_path):
        self.record = open(record_path, "a", buffering=1, encoding="utf-8")
        self.next_id = 1
        self.connection = None

    def write(self, entry):
        self.record.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def sender_pid(self, sender):
        reply = self.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)), None,
            Gio.DBusCallFlags.NONE, -1, None)
        return reply.unpack()[0]

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = args
            shown = replaces if replaces else self.next_id
            if not replaces:
                self.next_id += 1
            self.write({"call": "Notify", "id": shown, "replaces": replaces, "app": app,
                        "summary": summary, "body": body, "actions": actions,
                        "pid": self.sender_pid(sender)})
            invocation.return_value(GLib.Variant("(u)", (shown,)))
        elif method == "CloseNotification":
            self.write({"call": "Close", "id": args[0]})
            connection.emit_signal(None, PATH, NAME, "NotificationClosed",
                                   GLib.Variant("(uu)", (args[0], 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "vorn tests", "1", "1.2")))
        elif method == "Invoke":
            connection.emit_signal(None, PATH, NAME, "ActionInvoked",
                                   GLib.Variant("(us)", (args[0], args[1])))
            invocation.return_value(None)

    def on_launcher(self, connection, sender, path, interface, signal, params):
        uri, properties = params.unpack()
        self.write({"signal": "LauncherEntry", "uri": uri, "count": properties.get("count"),
                    "visible": properties.get("count-visible"), "pid": self.sender_pid(sender)})

    def on_bus(self, connection, name):
        self.connection = connection
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
        for interface in node.interfaces:
            connection.register_object(PATH, interface, self.on_call, None, None)
        connection.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None,
                                    None, Gio.DBusSignalFlags.NONE, self.on_launcher)

    def on_name(self, connection, name):
        self.write({"ready": True})


def main():
    service = Service(sys.argv[1])
    loop = GLib.MainLoop()
    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, service.on_bus,
                     service.on_name, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
