#!/usr/bin/env python3
# A stand-in for a desktop panel's tray host on the session bus.
#   trayhost.py watch                      a StatusNotifierWatcher; prints "<sender> <path>" of each item that
#                                          registers, after "ready"
#   trayhost.py menu SENDER PATH LABEL read|click
#                                          prints whether the menu entry LABEL is enabled; clicks it with "click"
import sys

def watch():
    import dbus, dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    IFACE = 'org.kde.StatusNotifierWatcher'
    XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
     <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
     <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
     <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
     <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
     <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
     <property name="ProtocolVersion" type="i" access="read"/></interface>
     <interface name="org.freedesktop.DBus.Properties">
     <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
     <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method></interface></node>'''
    class W(dbus.service.Object):
        def __init__(self):
            super().__init__(dbus.service.BusName(IFACE, bus), '/StatusNotifierWatcher')
            self.items = []
        @dbus.service.method(IFACE, in_signature='s', sender_keyword='sender')
        def RegisterStatusNotifierItem(self, service, sender=None):
            item = service if service.startswith('/') else '/StatusNotifierItem'
            self.items.append(sender + item)
            print(sender + ' ' + item, flush=True)
            self.StatusNotifierItemRegistered(sender + item)
        @dbus.service.method(IFACE, in_signature='s')
        def RegisterStatusNotifierHost(self, service):
            pass
        @dbus.service.signal(IFACE, signature='s')
        def StatusNotifierItemRegistered(self, item):
            pass
        def props(self):
            return {'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
                    'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s')}
        @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            return self.props()[name]
        @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s', out_signature='a{sv}')
        def GetAll(self, interface):
            return self.props()
        @dbus.service.method('org.freedesktop.DBus.Introspectable', out_signature='s')
        def Introspect(self):
            return XML
    W()
    print('ready', flush=True)
    GLib.MainLoop().run()

def menu():
    sys.argv = sys.argv[1:]
    import dbus
    bus = dbus.SessionBus()
    item = bus.get_object(sys.argv[1], sys.argv[2])
    path = item.Get('org.kde.StatusNotifierItem', 'Menu', dbus_interface='org.freedesktop.DBus.Properties')
    menu = dbus.Interface(bus.get_object(sys.argv[1], path), 'com.canonical.dbusmenu')
    _, layout = menu.GetLayout(0, -1, ['label', 'enabled'])
    def find(node):
        if str(node[1].get('label', '')).replace('&', '') == sys.argv[3]:
            return node
        for child in node[2]:
            found = find(child)
            if found is not None:
                return found
    node = find(layout)
    if node is None:
        sys.exit('no menu entry ' + sys.argv[3])
    if sys.argv[4] == 'click':
        menu.Event(int(node[0]), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    print('true' if bool(node[1].get('enabled', True)) else 'false')

if __name__ == '__main__':
    {'watch': watch, 'menu': menu}[sys.argv[1]]()
