#!/usr/bin/python3
# Two services of a desktop session, as a test sees them, on the session bus named by
# DBUS_SESSION_BUS_ADDRESS: the StatusNotifierWatcher with which an icon registers (it
# reports the icon's title and picture at registration and at every change), and the
# notification service (it reports every balloon). One line per event on standard
# output, line ends inside texts written as \n.
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
ITEM = "org.kde.StatusNotifierItem"
PROPS = "org.freedesktop.DBus.Properties"


def say(*parts):
    print(" ".join(parts).replace("\n", "\\n"), flush=True)


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        owner = sender if service.startswith("/") else service
        self.items.append(owner + path)
        say("registrado")
        item = bus.get_object(owner, path)

        def show(props):
            say("titulo", str(props.get("Title", "")))
            say("icone", str(props.get("IconName", "")))

        # Never a blocking call: the icon may be waiting on this process's balloon service.
        def report(*_):
            item.GetAll(ITEM, dbus_interface=PROPS, reply_handler=show, error_handler=lambda e: say("erro", str(e)))
            return False

        for signal in ("NewTitle", "NewIcon"):
            bus.add_signal_receiver(report, signal_name=signal, dbus_interface=ITEM, bus_name=owner, path=path)
        GLib.idle_add(report)
        self.StatusNotifierItemRegistered(owner + path)

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    def _props(self):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self._props()


class Notificacoes(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.ultimo = 0

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.ultimo += 1
        say("balao", summary + "|" + body + "|" + icon)
        return self.ultimo

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("teste", "velmarin", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, id):
        pass


watcher = Watcher()
notificacoes = Notificacoes()
say("pronto")
GLib.MainLoop().run()
