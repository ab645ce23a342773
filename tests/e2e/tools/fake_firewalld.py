#!/usr/bin/python3
"""A small stand-in for firewalld on a D-Bus bus of the test's own: the zone methods of its
documented D-Bus interface that the agent calls (firewalld.dbus(5)), over a filter of its own in
this network namespace, so that what the zones allow is what the namespace lets in.

Its filter is the table "inet firewalld": new inbound traffic is dropped unless it arrives on an
interface of the zone "trusted", or on an interface of another zone whose rich rules accept its
destination address. Each change writes the zones to STATE (JSON) for the test to read.

Usage: fake_firewalld.py STATE [INTERFACE=ZONE ...]   (bindings made before the agent comes)
"""
import json
import os
import re
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.fedoraproject.FirewallD1"
ZONE = NAME + ".zone"
RICH = re.compile(r'^rule family="ipv4" destination address="([0-9.]+)" accept$')


class FirewallError(dbus.DBusException):
    _dbus_error_name = NAME + ".Exception"


class Firewalld(dbus.service.Object):
    def __init__(self, bus, state, bindings):
        super().__init__(bus, "/org/fedoraproject/FirewallD1")
        self.state = state
        self.zone_of = dict(bindings)
        self.rich = {}  # zone -> [rule text]
        self.calls = []
        self.apply()

    def apply(self):
        lines = [
            "table inet firewalld {",
            "  chain filter_INPUT {",
            "    type filter hook input priority filter + 10; policy drop;",
            "    ct state established,related accept",
            '    iif "lo" accept',
        ]
        for iface, zone in sorted(self.zone_of.items()):
            if zone == "trusted":
                lines.append(f'    iifname "{iface}" accept')
            for rule in self.rich.get(zone, []):
                lines.append(f'    iifname "{iface}" ip daddr {RICH.match(rule).group(1)} accept')
        lines += ["  }", "}"]
        script = "table inet firewalld\ndelete table inet firewalld\n" + "\n".join(lines) + "\n"
        subprocess.run(["/usr/sbin/nft", "-f", "-"], input=script.encode(), check=True)
        with open(self.state + ".tmp", "w") as f:
            json.dump({"zones": self.zone_of, "rich": self.rich, "calls": self.calls}, f)
        os.replace(self.state + ".tmp", self.state)

    @dbus.service.method(ZONE, in_signature="s", out_signature="s")
    def getZoneOfInterface(self, iface):
        return self.zone_of.get(str(iface), "")

    @dbus.service.method(ZONE, in_signature="ss", out_signature="s")
    def addInterface(self, zone, iface):
        zone, iface = str(zone), str(iface)
        self.calls.append(f"addInterface {zone} {iface}")
        if iface in self.zone_of:
            raise FirewallError(("ZONE_ALREADY_SET" if self.zone_of[iface] == zone else
                                 "ZONE_CONFLICT") + f": '{iface}' already bound to a zone")
        self.zone_of[iface] = zone
        self.apply()
        return zone

    @dbus.service.method(ZONE, in_signature="ss", out_signature="s")
    def removeInterface(self, zone, iface):
        zone, iface = str(zone), str(iface)
        self.calls.append(f"removeInterface {zone} {iface}")
        if self.zone_of.get(iface) != zone:
            raise FirewallError(f"UNKNOWN_INTERFACE: '{iface}' is not in '{zone}'")
        del self.zone_of[iface]
        self.apply()
        return zone

    @dbus.service.method(ZONE, in_signature="ssi", out_signature="s")
    def addRichRule(self, zone, rule, timeout):
        zone, rule = str(zone), str(rule)
        self.calls.append(f"addRichRule {zone} {rule}")
        if not RICH.match(rule):
            raise FirewallError(f"INVALID_RULE: {rule}")
        rules = self.rich.setdefault(zone, [])
        if rule in rules:
            raise FirewallError(f"ALREADY_ENABLED: '{rule}' already in '{zone}'")
        rules.append(rule)
        self.apply()
        return zone

    @dbus.service.method(ZONE, in_signature="ss", out_signature="s")
    def removeRichRule(self, zone, rule):
        zone, rule = str(zone), str(rule)
        self.calls.append(f"removeRichRule {zone} {rule}")
        if rule not in self.rich.get(zone, []):
            raise FirewallError(f"NOT_ENABLED: '{rule}' not in '{zone}'")
        self.rich[zone].remove(rule)
        if not self.rich[zone]:
            del self.rich[zone]
        self.apply()
        return zone


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    bindings = [arg.split("=", 1) for arg in sys.argv[2:]]
    service = Firewalld(bus, sys.argv[1], bindings)
    name = dbus.service.BusName(NAME, bus)  # owned while referenced
    print("serving", flush=True)
    GLib.MainLoop().run()
    del service, name


if __name__ == "__main__":
    main()
