"""Browses one DNS-SD service type from one address and prints every change as a JSON line.

    dnssd_browse.py ADDRESS TYPE        e.g. 10.77.0.2 _quillodyne._tcp.local.

Meant to run inside a test's network namespace, so its queries and the answers stay on
that namespace's links. Prints {"event": "ready"} once browsing, then one line per
added, updated or removed instance; ends when its standard input closes.
"""

import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf


def main():
    address, service_type = sys.argv[1:3]
    zeroconf = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    printing = threading.Lock()

    def emit(**event):
        with printing:
            print(json.dumps(event), flush=True)

    def changed(zeroconf, service_type, name, state_change):
        event = {"event": state_change.name.lower(), "name": name.removesuffix("." + service_type)}
        if state_change is not ServiceStateChange.Removed:
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is not None:
                event.update(
                    port=info.port,
                    server=info.server,
                    addresses=info.parsed_addresses(IPVersion.V4Only),
                    text=(info.text or b"").hex(),
                )
        emit(**event)

    browser = ServiceBrowser(zeroconf, service_type, handlers=[changed])
    emit(event="ready")
    try:
        sys.stdin.buffer.read()
    finally:
        browser.cancel()
        zeroconf.close()


if __name__ == "__main__":
    main()
