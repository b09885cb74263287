"""Opening handshakes against the real program: the exact reply on the wire
and the exact console text of each connection (request, reply, WS line),
for RFC 6455 and draft-76 requests, refused requests, and remote control
bytes, which the console shows escaped."""

import hashlib
import struct
import sys

import qvx
from qvx import Program, check, check_eq

REFUSED_LINE = b"\n\tInvalid or unsupported WebSocket handshake from the client!\n"
DRAFT76_PROTOCOL = b"dumb-increment-protocol"


def draft76_reply(origin, host, digest):
    return (b"HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Origin: " + origin + b"\r\nSec-WebSocket-Location: ws://" + host + b"/\r\n"
            b"Sec-WebSocket-Protocol: " + DRAFT76_PROTOCOL + b"\r\n\r\n" + digest)


def draft76_digest(key1, key2, key3):
    def number(k):
        digits = bytes(b for b in k if 0x30 <= b <= 0x39)
        return min(int(digits or b"0"), 0xFFFFFFFF) // k.count(b" ")
    return hashlib.md5(struct.pack(">II", number(key1), number(key2)) + key3).digest()


def draft76_request(key1, key2, key3, origin=b"http://example.com", host=b"example.com", before_host=b""):
    return (b"GET /demo HTTP/1.1\r\n" + before_host + b"Host: " + host + b"\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key2: " + key2 + b"\r\nSec-WebSocket-Protocol: sample\r\nUpgrade: WebSocket\r\n"
            b"Sec-WebSocket-Key1: " + key1 + b"\r\nOrigin: " + origin + b"\r\n\r\n" + key3)


# The worked example of the draft-76 text, with its published answer.
K1, K2, K3 = b"4 @1  46546xW%0l 1 5", b"12998 5 Y3 1  .P00", b"^n:ds[4U"
EXAMPLE_DIGEST = b"8jKS'y:G*Co,Wxa-"

RFC_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
LONG_TOKEN = b"p" * 1891  # the longest protocol token that still fits the 2048-byte reply


def rfc(extra=b"", key=RFC_KEY):
    return qvx.request(key, extra)


# (name, request, reply on the wire, or None when the request is refused,
#  or "closed" when the connection is closed before the request is read)
CASES = [
    ("RFC 6455 worked example", rfc(),
     b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
     b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"),
    ("first token of a protocol list", rfc(b"Sec-WebSocket-Protocol: chat, superchat\r\n"),
     qvx.reply_6455(RFC_KEY, b"chat")),
    ("protocol right after the colon", rfc(b"Sec-WebSocket-Protocol:chat\r\n"), qvx.reply_6455(RFC_KEY, b"chat")),
    ("protocol value beginning with a comma", rfc(b"Sec-WebSocket-Protocol: ,chat\r\n"), qvx.reply_6455(RFC_KEY)),
    ("longest protocol token", rfc(b"Sec-WebSocket-Protocol: " + LONG_TOKEN + b"\r\n"),
     qvx.reply_6455(RFC_KEY, LONG_TOKEN)),
    ("protocol token one byte too long", rfc(b"Sec-WebSocket-Protocol: " + LONG_TOKEN + b"q\r\n"),
     qvx.reply_6455(RFC_KEY)),
    ("key holding 0x7F", rfc(key=b"abc\x7fdef"), qvx.reply_6455(b"abc\x7fdef")),
    ("key ended by a byte above 0x7F", rfc(key=b"abc\xe9def"), qvx.reply_6455(b"abc")),
    ("key header with only blanks to the end", b"GET / HTTP/1.1\r\nSec-WebSocket-Key:   ",
     qvx.reply_6455(b"\0")),
    ("control bytes in the request", rfc(b"X-Esc: \x1b[31mred\x1b[0m \x01\x02\x7f\tend \xe9\xff\r\n"),
     qvx.reply_6455(RFC_KEY)),
    ("key header name in lower case", b"GET / HTTP/1.1\r\nHost: x\r\nsec-websocket-key: " + RFC_KEY + b"\r\n\r\n",
     None),
    ("no key at all", b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n", None),
    ("not a GET", b"POST / HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: " + RFC_KEY + b"\r\n\r\n", "closed"),
    ("lower-case get", b"get / HTTP/1.1\r\nSec-WebSocket-Key: " + RFC_KEY + b"\r\n\r\n", "closed"),
    ("draft-76 worked example", draft76_request(K1, K2, K3),
     draft76_reply(b"http://example.com", b"example.com", EXAMPLE_DIGEST)),
    ("draft-76 key not a multiple of its spaces", draft76_request(b"1 2 3 4 5 7", K2, K3),
     draft76_reply(b"http://example.com", b"example.com", draft76_digest(b"1 2 3 4 5 7", K2, K3))),
    ("draft-76 Host found inside X-Forwarded-Host",
     draft76_request(K1, K2, K3, before_host=b"X-Forwarded-Host: proxy.example\r\n"),
     draft76_reply(b"http://example.com", b"proxy.example", EXAMPLE_DIGEST)),
    ("draft-76 Origin of 127 bytes", draft76_request(K1, K2, K3, origin=b"o" * 127),
     draft76_reply(b"o" * 127, b"example.com", EXAMPLE_DIGEST)),
    ("draft-76 Origin of 128 bytes", draft76_request(K1, K2, K3, origin=b"o" * 128), None),
    ("draft-76 key without a space", draft76_request(b"12345", K2, K3), None),
    ("draft-76 without Origin", draft76_request(K1, K2, K3).replace(b"Origin:", b"Orig:"), None),
]


def one(p, name, req, reply):
    s = qvx.connect(p.port)
    port = qvx.local_port(s)
    try:
        s.sendall(req)
        if isinstance(reply, bytes):
            got = qvx.recv_exact(s, len(reply), what="the handshake reply")
            check_eq(got, reply, "reply on the wire")
        else:
            check_eq(qvx.read_to_end(s), b"", "bytes sent for a refused request")
    finally:
        s.close()
    t = p.wait_for(lambda c: qvx.section(c, port) is not None, what=f"the fin line of {name!r}")
    task, active = qvx.syn_of(t, port)
    want = qvx.syn_line(port, task, 1)
    if reply == "closed":
        pass  # only the SYN and fin lines
    elif reply is None:
        want += qvx.remote_text(req) + REFUSED_LINE
    elif reply.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake"):
        want += qvx.remote_text(req) + b"\n\n" + qvx.remote_text(reply) + b"\n\nWS\n"
    else:
        want += qvx.remote_text(req) + qvx.remote_text(reply) + b"WS\n"
    want += qvx.fin_line(task, 0)
    check_eq(qvx.section(t, port), want, "console of the connection")


def main():
    args = qvx.arguments()
    with Program(args.exe) as p:
        p.wait_banner()
        cases = [(name, (lambda n=name, r=req, w=reply: one(p, n, r, w))) for name, req, reply in CASES]

        def console_is_clean():
            # No remote control byte reached the console file unescaped.
            bad = sorted({b for b in p.text() if (b < 0x20 and b not in (9, 10, 13)) or b == 0x7F})
            check_eq(bad, [], "raw control bytes on the console")
            check(b"\\x1b[31mred\\x1b[0m \\x01\\x02\\x7f\tend \xe9\xff" in p.text(),
                  "the escaped request line is missing")

        cases.append(("console holds no raw control byte", console_is_clean))
        rc = qvx.run_cases(cases, args.case)
        rc = qvx.quit_by_esc(p, rc)
    sys.exit(rc)


if __name__ == "__main__":
    main()
