#!/usr/bin/python3
"""A standard DNS-SD peer for the discovery interoperability tests.

  dnssd_peer.py browse TYPE SECONDS
      Browses for TYPE, resolves the first instance found and prints one JSON
      object: instance, server, port, the TXT entries and the addresses.
  dnssd_peer.py announce TYPE INSTANCE ADDRESS PORT KEY=VALUE...
      Announces INSTANCE of TYPE at ADDRESS:PORT with the TXT entries given,
      prints "announced" and keeps answering until it is terminated.
"""
import json
import signal
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf


def browse(service_type, seconds):
    zc = Zeroconf(ip_version=IPVersion.All)
    found = []

    class Listener:
        def add_service(self, zc, type_, name):
            found.append(name)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, service_type, Listener())
    deadline = time.monotonic() + seconds
    while not found and time.monotonic() < deadline:
        time.sleep(0.05)
    if not found:
        print(json.dumps({"error": "no instance found"}))
        zc.close()
        return 1
    info = zc.get_service_info(service_type, found[0], timeout=5000)
    if info is None:
        print(json.dumps({"error": "instance did not resolve", "instance": found[0]}))
        zc.close()
        return 1
    txt = {
        key.decode("utf-8", "replace"): (value or b"").decode("utf-8", "replace")
        for key, value in info.properties.items()
    }
    print(json.dumps({
        "instance": info.name,
        "server": info.server,
        "port": info.port,
        "txt": txt,
        "addresses": info.parsed_addresses(),
    }))
    zc.close()
    return 0


def announce(service_type, instance, address, port, entries):
    # A termination while still announcing withdraws the instance as well.
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    properties = dict(entry.split("=", 1) for entry in entries)
    info = ServiceInfo(
        service_type,
        instance + "." + service_type,
        addresses=[socket.inet_aton(address)],
        port=port,
        properties=properties,
        server="dnssd-peer.local.",
    )
    zc.register_service(info)
    print("announced", flush=True)
    while not stop:
        time.sleep(0.1)
    zc.unregister_service(info)
    zc.close()
    print("withdrawn", flush=True)
    return 0


def main(args):
    if len(args) == 3 and args[0] == "browse":
        return browse(args[1], float(args[2]))
    if len(args) >= 5 and args[0] == "announce":
        return announce(args[1], args[2], args[3], int(args[4]), args[5:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
