#!/usr/bin/python3
"""A CSMS for the broker's tests: an OCPP-J websocket server on loopback (python3-websockets).

Events go to standard output, one line each: a name and key=hex(value) fields.
  listening port=<hex of the decimal port>
  connect path=.. subprotocol=.. authorization=.. peercert=.. host=..
  recv text=..
  closed
Commands come on standard input, one line each: "send <hex>", "burst <count> <hex prefix> [size]"
(CALLs numbered from 0, each padded to at least size bytes), "close" (closes the current connection
with code 1000), "mute" (stops reading the current connection: pings go unanswered), "raw <hex>"
(bytes written to the current connection as they are, e.g. a hand-made frame).
Options: --cert F --key F (TLS), --client-ca F (TLS with a required client certificate),
--reply (answers every CALL [2,"id",...] with [3,"id",{}]), --hold-ms N (holds every opening
handshake N ms before answering it; "hold" is printed when one starts).
"""
import argparse
import asyncio
import json
import socket
import ssl
import sys
import threading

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

    async def process_request(path, headers):
        if args.hold_ms:
            out("hold", path=path)
            await asyncio.sleep(args.hold_ms / 1000.0)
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

    sock4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock4.bind(("127.0.0.1", 0))
    port = sock4.getsockname()[1]
    servers = [await websockets.serve(handler, sock=sock4, ssl=ctx, subprotocols=["ocpp1.6"],
                                      ping_interval=None, process_request=process_request)]
    # "localhost" may also name ::1; listen there on the same port when the machine has it.
    try:
        sock6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock6.bind(("::1", port))
        servers.append(await websockets.serve(handler, sock=sock6, ssl=ctx, subprotocols=["ocpp1.6"],
                                              ping_interval=None, process_request=process_request))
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
        elif word == "mute" and ws is not None:
            ws.transport.pause_reading()
        elif word == "raw" and ws is not None:
            ws.transport.write(bytes.fromhex(rest))
        elif word == "close" and ws is not None:
            await ws.close(1000)
    for s in servers:
        s.close()


asyncio.run(main())
