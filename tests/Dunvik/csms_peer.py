#!/usr/bin/python3
"""A CSMS for the broker's tests: an OCPP-J websocket server on loopback (python3-websockets).

Events go to standard output, one line each: a name and key=hex(value) fields.
  listening port=<hex of the decimal port>
  upgrade path=.. authorization=..  (an opening handshake has come; it is then answered as the mode says)
  connect path=.. subprotocol=.. authorization=.. peercert=.. host=..
  recv text=..
  closed
Commands come on standard input, one line each: "send <hex>", "burst <count> <hex prefix> [size]"
(CALLs numbered from 0, each padded to at least size bytes), "pace <ms>" (from then on a burst sends
one CALL every ms milliseconds), "close" (closes the current connection with code 1000), "mute"
(stops reading the current connection: pings go unanswered), "unmute" (reads it again),
"raw <hex>" (bytes written to the current connection as they are, e.g. a hand-made frame),
"mode <mode>" (how opening handshakes are answered from now on, also those held: "ok" accepts,
"silent" never answers, "401", "404", "500" answer with that HTTP status, "drop" closes the
connection, "301 URL" (or 302, 303, 307, 308) redirects to URL every handshake but one for URL's
own path, which is accepted), "release" (answers the handshakes held by --gated, and all later ones,
as the mode says), "hold <ms>" (as --hold-ms, from now on), "tls-hold <ms>" (as --tls-hold-ms, from
now on).
Options: --cert F --key F (TLS), --client-ca F (TLS with a required client certificate),
--reply (answers every CALL [2,"id",...] with [3,"id",{}]), --hold-ms N (holds every opening
handshake N ms before answering it; "hold" is printed when one starts), --mode M (the first mode),
--gated (holds every opening handshake until "release"), --tls-hold-ms N (with TLS: the server
listens behind a relay that holds its first bytes of every connection N ms, so that the TLS
handshake takes that long; 0 holds nothing until "tls-hold").
"""
import argparse
import asyncio
import http
import json
import socket
import ssl
import sys
import threading
import urllib.parse

import websockets


def out(name, **fields):
    parts = [name] + ["%s=%s" % (k, (v or "").encode().hex()) for k, v in fields.items()]
    sys.stdout.write(" ".join(parts) + "\n")
    sys.stdout.flush()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    ap.add_argument("--reply", action="store_true")
    ap.add_argument("--hold-ms", type=int, default=0)
    ap.add_argument("--mode", default="ok")
    ap.add_argument("--gated", action="store_true")
    ap.add_argument("--tls-hold-ms", type=int, default=-1)
    args = ap.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)

    loop = asyncio.get_running_loop()
    current = {"ws": None}
    commands = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(commands.put_nowait, line.strip())
        loop.call_soon_threadsafe(commands.put_nowait, "quit")

    threading.Thread(target=read_stdin, daemon=True).start()

    # How opening handshakes are answered; `changed` is set (and replaced) at every change.
    state = {"mode": args.mode, "changed": asyncio.Event(), "released": asyncio.Event(), "pace": 0.0,
             "hold_ms": args.hold_ms, "tls_hold_ms": max(args.tls_hold_ms, 0)}
    if not args.gated:
        state["released"].set()

    class Protocol(websockets.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            out("upgrade", path=path, authorization=headers.get("Authorization", ""))
            if state["hold_ms"]:
                out("hold", path=path)
                await asyncio.sleep(state["hold_ms"] / 1000.0)
            await state["released"].wait()
            while state["mode"] == "silent":
                await state["changed"].wait()
            mode = state["mode"]
            if mode in ("401", "404", "500"):
                return http.HTTPStatus(int(mode)), [], b"refused by the test CSMS\n"
            status, _, location = mode.partition(" ")
            if status in ("301", "302", "303", "307", "308"):
                if urllib.parse.urlsplit(location).path == path:
                    return None
                return http.HTTPStatus(int(status)), [("Location", location)], b"moved\n"
            if mode == "drop":
                self.transport.close()
                raise ConnectionResetError("dropped by the test CSMS")
            return None

    async def handler(ws, path):
        headers = ws.request_headers
        peercert = ""
        sslobj = ws.transport.get_extra_info("ssl_object")
        if sslobj is not None and sslobj.getpeercert():
            peercert = json.dumps(sslobj.getpeercert().get("subject"))
        out("connect", path=path, subprotocol=ws.subprotocol or "",
            authorization=headers.get("Authorization", ""), peercert=peercert,
            host=headers.get("Host", ""))
        current["ws"] = ws
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    message = message.decode("utf-8", "replace")
                out("recv", text=message)
                if args.reply:
                    try:
                        call = json.loads(message)
                        if isinstance(call, list) and len(call) >= 2 and call[0] == 2:
                            await ws.send(json.dumps([3, call[1], {}], separators=(",", ":")))
                    except ValueError:
                        pass
        except websockets.ConnectionClosed:
            pass
        finally:
            if current["ws"] is ws:
                current["ws"] = None
            out("closed")

    def serve(sock):
        return websockets.serve(handler, sock=sock, ssl=ctx, subprotocols=["ocpp1.6"], ping_interval=None,
                                create_protocol=Protocol)

    async def pump(reader, writer, hold_until):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if hold_until:
                    await asyncio.sleep(max(0.0, hold_until - loop.time()))
                    hold_until = 0
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def relay(inner_port, reader, writer):
        # The server's first bytes (its ServerHello) wait until tls-hold has passed since the accept.
        hold_until = loop.time() + state["tls_hold_ms"] / 1000.0 if state["tls_hold_ms"] else 0
        try:
            inner_reader, inner_writer = await asyncio.open_connection("127.0.0.1", inner_port)
        except OSError:
            writer.close()
            return
        await asyncio.gather(pump(reader, inner_writer, 0), pump(inner_reader, writer, hold_until))

    servers = []
    inner_port = 0
    if ctx is not None and args.tls_hold_ms >= 0:
        # The websocket server behind a relay that can hold the TLS handshake.
        inner = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        inner.bind(("127.0.0.1", 0))
        inner_port = inner.getsockname()[1]
        servers.append(await serve(inner))

    async def listen(sock):
        if inner_port:
            return await asyncio.start_server(lambda r, w: relay(inner_port, r, w), sock=sock)
        return await serve(sock)

    sock4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock4.bind(("127.0.0.1", 0))
    port = sock4.getsockname()[1]
    servers.append(await listen(sock4))
    # "localhost" may also name ::1; listen there on the same port when the machine has it.
    try:
        sock6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock6.bind(("::1", port))
        servers.append(await listen(sock6))
    except OSError:
        pass
    out("listening", port=str(port))

    while True:
        line = await commands.get()
        if line == "quit":
            break
        word, _, rest = line.partition(" ")
        ws = current["ws"]
        if word == "send" and ws is not None:
            await ws.send(bytes.fromhex(rest).decode())
        elif word == "burst" and ws is not None:
            count, _, rest = rest.partition(" ")
            prefix, _, size = rest.partition(" ")
            prefix = bytes.fromhex(prefix).decode()
            for i in range(int(count)):
                text = '[2,"%s%d","DataTransfer",{"seq":%d}]' % (prefix, i, i)
                pad = int(size or 0) - len(text) - len(',"data":""')
                if pad > 0:
                    text = text[:-2] + ',"data":"%s"}]' % ("d" * pad)
                await ws.send(text)
                if state["pace"] > 0:
                    await asyncio.sleep(state["pace"])
        elif word == "pace":
            state["pace"] = int(rest) / 1000.0
        elif word == "mode":
            state["mode"] = rest
            state["changed"].set()
            state["changed"] = asyncio.Event()
        elif word == "hold":
            state["hold_ms"] = int(rest)
        elif word == "tls-hold":
            state["tls_hold_ms"] = int(rest)
        elif word == "release":
            state["released"].set()
        elif word == "mute" and ws is not None:
            ws.transport.pause_reading()
        elif word == "unmute" and ws is not None:
            ws.transport.resume_reading()
        elif word == "raw" and ws is not None:
            ws.transport.write(bytes.fromhex(rest))
        elif word == "close" and ws is not None:
            await ws.close(1000)
    for s in servers:
        s.close()


asyncio.run(main())
