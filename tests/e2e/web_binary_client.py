#!/usr/bin/python3
"""A non-browser WebSocket caller:
    web_binary_client.py URL [--protocol binary|base64] [--from ADDRESS]
                         [--header "Name: value"]...

Calls the demo BBS through the web port with the "binary" subprotocol (or the
one given), answers nothing of the BBS's Telnet negotiation, chooses W, then
G, and waits for the server to end the call. A wss: URL takes any certificate
(the tests make their own). Prints what it received and exits 0 when every
step showed what it should, 1 otherwise."""
import argparse
import asyncio
import base64
import ssl
import sys

import websockets


async def call(url, protocol, local, headers):
    received = b""
    options = {}
    if local:
        options["local_addr"] = (local, 0)
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        options["ssl"] = context
    async with websockets.connect(url, subprotocols=[protocol], open_timeout=10,
                                  extra_headers=headers, **options) as ws:
        if ws.subprotocol != protocol:
            raise RuntimeError(f"the server chose {ws.subprotocol!r}")

        def data(message):
            if protocol == "base64":
                return base64.b64decode(message)
            if not isinstance(message, bytes):
                raise RuntimeError("a text message under the binary subprotocol")
            return message

        async def until(text):
            nonlocal received
            while text not in received:
                received += data(await asyncio.wait_for(ws.recv(), 10))

        def encode(text):
            return base64.b64encode(text).decode() if protocol == "base64" else text

        await until(b"(G) Goodbye")
        if not received.startswith(b"VornTelSrv v2.00\r\n\r\n"):
            raise RuntimeError("no greeting first")
        await ws.send(encode(b"W\r\n"))
        await until(b"(you)")
        await ws.send(encode(b"G\r\n"))
        try:
            while True:
                received += data(await asyncio.wait_for(ws.recv(), 10))
        except websockets.ConnectionClosedOK as closed:
            if closed.rcvd is None or closed.rcvd.code != 1000:
                raise RuntimeError("the call did not end with a normal close")
    if b"Goodbye from node" not in received:
        raise RuntimeError("no goodbye")
    return received


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--protocol", default="binary")
    parser.add_argument("--from", dest="local")
    parser.add_argument("--header", action="append", default=[])
    args = parser.parse_args()
    headers = [tuple(part.strip() for part in h.split(":", 1)) for h in args.header]
    try:
        received = asyncio.run(call(args.url, args.protocol, args.local, headers))
    except Exception as error:
        print(f"FAILED: {error}")
        return 1
    sys.stdout.write(received.decode("latin-1"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
