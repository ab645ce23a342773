#!/usr/bin/python3
"""A stand-in for systemd-resolved's D-Bus interface, for tests on hosts where it does not run.

It starts a private system bus of its own (a dbus-daemon whose socket lies in --dir, its address
written to <dir>/address and printed), owns org.freedesktop.resolve1 there, keeps the
per-link DNS settings the documented Manager methods set (SetLinkDNS, SetLinkDomains,
SetLinkDefaultRoute, RevertLink, FlushCaches, GetLink) and serves them as the properties of the
link objects (DNS, Domains, DefaultRoute). As resolved does, it forgets a link's settings when the
interface goes away. After every change it writes its state as JSON to --state:
{"links": {"<ifindex>": {"name": ..., "dns": [...], "domains": [[name, routing_only], ...],
"default_route": bool}}, "flushes": N}. Run it in the network namespace whose links it serves.
"""

import argparse
import json
import os
import signal
import socket
import subprocess

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.resolve1"
MANAGER = "org.freedesktop.resolve1.Manager"
LINK = "org.freedesktop.resolve1.Link"
PROPS = "org.freedesktop.DBus.Properties"


class NoSuchLink(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.resolve1.NoSuchLink"


def interfaces():
    """ifindex -> name of the links of this network namespace."""
    out = {}
    for name in os.listdir("/sys/class/net"):
        try:
            with open(f"/sys/class/net/{name}/ifindex") as f:
                out[int(f.read())] = name
        except OSError:
            pass
    return out


class Resolved:
    def __init__(self, bus, state_path):
        self.bus = bus
        self.state_path = state_path
        self.links = {}  # ifindex -> settings
        self.flushes = 0
        self.objects = {}
        self.manager = Manager(bus, self)
        self.write()
        # As resolved follows the links over netlink, this notices a link that went away.
        GLib.timeout_add(200, self.watch_links)

    def watch_links(self):
        if any(i not in interfaces() for i in self.links):
            self.write()
        return True

    def live(self, ifindex):
        names = interfaces()
        for gone in [i for i in self.links if i not in names]:
            del self.links[gone]
        if ifindex not in names:
            raise NoSuchLink(f"Link {ifindex} not known")
        if ifindex not in self.objects:
            self.objects[ifindex] = Link(self.bus, self, ifindex)
        return self.links.setdefault(
            ifindex, {"name": names[ifindex], "dns": [], "domains": [], "default_route": True}
        )

    def write(self):
        names = interfaces()
        for gone in [i for i in self.links if i not in names]:
            del self.links[gone]
        state = {"links": {str(k): v for k, v in self.links.items()}, "flushes": self.flushes}
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.state_path)


class Manager(dbus.service.Object):
    def __init__(self, bus, resolved):
        super().__init__(bus, "/org/freedesktop/resolve1")
        self.r = resolved

    @dbus.service.method(MANAGER, in_signature="ia(iay)")
    def SetLinkDNS(self, ifindex, addresses):
        link = self.r.live(int(ifindex))
        out = []
        for family, raw in addresses:
            data = bytes(raw)
            if family == socket.AF_INET and len(data) == 4:
                out.append(socket.inet_ntop(socket.AF_INET, data))
            elif family == socket.AF_INET6 and len(data) == 16:
                out.append(socket.inet_ntop(socket.AF_INET6, data))
        link["dns"] = out
        self.r.write()

    @dbus.service.method(MANAGER, in_signature="ia(sb)")
    def SetLinkDomains(self, ifindex, domains):
        link = self.r.live(int(ifindex))
        link["domains"] = [[str(d), bool(routing)] for d, routing in domains]
        self.r.write()

    @dbus.service.method(MANAGER, in_signature="ib")
    def SetLinkDefaultRoute(self, ifindex, enable):
        self.r.live(int(ifindex))["default_route"] = bool(enable)
        self.r.write()

    @dbus.service.method(MANAGER, in_signature="i")
    def RevertLink(self, ifindex):
        link = self.r.live(int(ifindex))
        link.update({"dns": [], "domains": [], "default_route": True})
        self.r.write()

    @dbus.service.method(MANAGER, in_signature="")
    def FlushCaches(self):
        self.r.flushes += 1
        self.r.write()

    @dbus.service.method(MANAGER, in_signature="i", out_signature="o")
    def GetLink(self, ifindex):
        self.r.live(int(ifindex))
        return dbus.ObjectPath(f"/org/freedesktop/resolve1/link/_{int(ifindex)}")


class Link(dbus.service.Object):
    def __init__(self, bus, resolved, ifindex):
        super().__init__(bus, f"/org/freedesktop/resolve1/link/_{ifindex}")
        self.r = resolved
        self.ifindex = ifindex

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        link = self.r.live(self.ifindex)
        if prop == "DNS":
            out = []
            for text in link["dns"]:
                family = socket.AF_INET6 if ":" in text else socket.AF_INET
                raw = socket.inet_pton(family, text)
                out.append(dbus.Struct((dbus.Int32(family), dbus.ByteArray(raw)), signature="iay"))
            return dbus.Array(out, signature="(iay)")
        if prop == "Domains":
            return dbus.Array(
                [dbus.Struct((d, dbus.Boolean(r)), signature="sb") for d, r in link["domains"]],
                signature="(sb)",
            )
        if prop == "DefaultRoute":
            return dbus.Boolean(link["default_route"])
        raise dbus.DBusException(f"unknown property {prop}")


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--state", required=True)
    args = p.parse_args()
    config = os.path.join(args.dir, "bus.conf")
    with open(config, "w") as f:
        f.write(BUS_CONFIG.format(dir=args.dir))
    daemon = subprocess.Popen(
        ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
        stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    loop = GLib.MainLoop()

    def stop(*_):
        loop.quit()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        name = dbus.service.BusName(SERVICE, bus)  # noqa: F841 (kept for the name's lifetime)
        Resolved(bus, args.state)
        with open(os.path.join(args.dir, "address.tmp"), "w") as f:
            f.write(address)
        os.replace(os.path.join(args.dir, "address.tmp"), os.path.join(args.dir, "address"))
        print(address, flush=True)
        loop.run()
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
