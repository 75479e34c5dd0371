#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes the seed corpora in fuzz/corpus/NAME/ (checked in; run again after changing it).

Each seed is a small, deliberate input in the format the harness of that name reads (see the
comment at the top of fuzz/NAME.cpp).
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def string(text):
    data = text.encode()
    return u32(len(data)) + data


def reply(sequence, length, body=b"", first=(0, 0)):
    return u32(first[0], first[1], sequence, length) + body


def error_payload(domain, code, message):
    return u32(domain, code) + string(message)


def serialize_input(script, offset, data):
    return bytes([len(script)]) + bytes(script) + u32(offset) + data


def write(name, seeds):
    folder = os.path.join(CORPUS, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for seed_name, data in seeds.items():
        with open(os.path.join(folder, seed_name), "wb") as f:
            f.write(data)


def reply_seeds():
    err = error_payload(0x1234, 7, "preset unknown")
    return {
        "payload": reply(4, 8, u32(1, 2)),
        "empty-payload": reply(8, 0),
        "error": reply(12, -len(err), err),
        "error-no-message": reply(16, -8, u32(5, 6)),
        "short-header": u32(0, 0, 20),
        "length-past-end": reply(24, 100, b"abc"),
        "negative-past-end": reply(28, -100, b"abc"),
        "int-min": reply(32, -0x80000000),
        "trailing-bytes": reply(36, 2, b"xyzzy"),
        "string-length-huge": reply(40, -12, u32(1, 2, 0xFFFFFFF0)),
    }


def serialize_seeds():
    strings = string("caller") + u32(0xFFFFFFFF) + string("")
    return {
        "values": serialize_input([0, 0, 0, 0, 0, 0], 0, u32(1, 0x80000000, 0xFFFFFFFF)),
        "strings": serialize_input([1, 0, 1, 0, 1, 0, 1, 0], 0, strings),
        "blobs": serialize_input([2, 3, 2, 0, 2, 252, 2, 251, 2, 255], 0, b"0123456789"),
        "offset-past-end": serialize_input([0, 0, 1, 0, 2, 1], 0xFFFFFFF0, b"abcd"),
        "wrapping-offsets": serialize_input([3, 254, 0, 0, 3, 255, 1, 0, 3, 252, 2, 253],
                                            0, b"abcdefgh"),
        "string-with-nul": serialize_input([1, 0], 0, string("a\0b")),
        "string-too-long": serialize_input([1, 0, 0, 0], 0, u32(1000) + b"abc"),
        "empty": serialize_input([0, 0, 1, 0, 2, 0], 0, b""),
    }


def settings_seeds():
    return {
        "framework.conf": b"[PTZProperties]\nChannels=4\nMaxPresets=32\n",
        "comments-and-spaces": b"# camera\n\n[PTZProperties]\n  Channels = 2 \nMaxPresets=\t16\n",
        "not-integers": b"[PTZProperties]\nChannels=two\nMaxPresets=99999999999999999999\n",
        "negative-and-hex": b"[PTZProperties]\nChannels=-1\nMaxPresets=0x10\n",
        "duplicates": b"[PTZProperties]\nChannels=1\n[PTZProperties]\nChannels=3\n",
        "locale-and-escapes": b"[PTZProperties]\nChannels[de]=5\nMaxPresets=3\\n\n",
        "not-ini": b"\x00\xff\xfeChannels=4\n[[\n",
        "empty": b"",
        "no-section": b"Channels=4\n",
    }


# Status cache layout (statuscache/src/sc_layout.h).
NAME_SIZE = 32
VALUE_SIZE = 32
MAX_KEYS = 32


def key_slot(key, value):
    name = key.encode().ljust(NAME_SIZE, b"\0")[:NAME_SIZE]
    return name + u32(len(value), 0) + value.ljust(VALUE_SIZE, b"\0")[:VALUE_SIZE]


def group_slot(name, keys, state=1, seq=2, n_keys=None):
    head = u32(state, seq, len(keys) if n_keys is None else n_keys, 0)
    body = head + name.encode().ljust(NAME_SIZE, b"\0")[:NAME_SIZE]
    return body + b"".join(key_slot(k, v) for k, v in keys)


def header(magic=0x4353564C, version=1, replaced=0):
    group_size = 16 + NAME_SIZE + MAX_KEYS * (NAME_SIZE + 8 + VALUE_SIZE)
    file_size = 64 + 128 * group_size
    return (u32(magic, version, 64, 128, MAX_KEYS, NAME_SIZE, VALUE_SIZE, group_size,
                replaced, 0) + struct.pack("<QQQ", file_size, 0, 0))


STATUS_KEYS = ["PAN_DEG", "PAN_STATUS", "TILT_DEG", "TILT_STATUS", "ZOOM_ORVEX",
               "ZOOM_STATUS", "ZOOM_MAG", "ZOOM_HFOV", "ZOOM_VFOV", "IRIS_ORVEX",
               "IRIS_STATUS", "FOCUS_ORVEX", "FOCUS_STATUS", "BRIGHTNESS_ORVEX",
               "BRIGHTNESS_STATUS", "UPDATE_RATE"]
LIMIT_KEYS = ["MIN_PAN", "MAX_PAN", "MIN_TILT", "MAX_TILT", "MIN_ZOOM", "MAX_ZOOM",
              "MIN_IRIS", "MAX_IRIS", "MIN_FOCUS", "MAX_FOCUS", "MIN_BRIGHTNESS",
              "MAX_BRIGHTNESS", "MIN_FIELD_ANGLE", "MAX_FIELD_ANGLE"]


def status_cache_seeds():
    status = [(k, u32(1)) for k in STATUS_KEYS] + [("TIME_VAL", u32(10, 20))]
    limits = [(k, u32(i)) for i, k in enumerate(LIMIT_KEYS)]
    # Mode byte: bit 0 raw file; bits 1-2 slot (0 position, 1 limits, 2 header, 3 last slot);
    # bit 3 one byte short.
    return {
        "position": bytes([0]) + group_slot("PTZ_POSITION_IS1", status),
        "limits": bytes([2]) + group_slot("PTZ_LIMIT_IS1", limits),
        "odd-sequence": bytes([0]) + group_slot("PTZ_POSITION_IS1", status, seq=3),
        "damaged-counts": bytes([0]) + group_slot("PTZ_POSITION_IS1",
                                                  [("PAN_DEG", b"\1" * 40)], n_keys=0xFFFF),
        # A stored size beyond SC_VALUE_MAX in the last key slot of a full group.
        "oversized-last-value": bytes([0]) + group_slot(
            "PTZ_POSITION_IS1", [("K%d" % i, u32(i)) for i in range(31)] + [("LAST", b"\1" * 40)]),
        "unterminated-names": bytes([0]) + group_slot("P" * 40, [("K" * 40, u32(1))]),
        "bad-header": bytes([4]) + header(version=2),
        "replaced": bytes([4]) + header(replaced=1),
        "wrapping-probe": bytes([6]) + group_slot("PTZ_POSITION_IS1", status, state=7),
        "short-file": bytes([8]) + group_slot("PTZ_POSITION_IS1", status),
        "raw-header-only": bytes([1]) + header(),
    }


ENVELOPE = ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tt="http://www.onvif.org/ver10/schema">{header}<s:Body>{body}</s:Body></s:Envelope>')
PTZ = ' xmlns="http://www.onvif.org/ver20/ptz/wsdl"'
TOKEN = ('<s:Header><w:Security xmlns:w="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-'
         'wssecurity-secext-1.0.xsd"><w:UsernameToken><w:Username>op</w:Username><w:Password '
         'Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0'
         '#PasswordDigest">AAAAAAAAAAAAAAAAAAAAAAAAAAA=</w:Password><w:Nonce>bm9uY2U=</w:Nonce>'
         '<u:Created xmlns:u="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-'
         'utility-1.0.xsd">2024-01-01T00:00:00Z</u:Created></w:UsernameToken></w:Security>'
         '</s:Header>')


def onvif_seeds():
    # First byte: 0 a SOAP request, 1 an HTTP Authorization header (see fuzz_onvif_request.cpp).
    def soap(body, header=""):
        return b"\0" + ENVELOPE.format(header=header, body=body).encode()
    return {
        "get-status": soap("<GetStatus%s><ProfileToken>profile_1</ProfileToken></GetStatus>" % PTZ),
        "absolute-move": soap(
            '<AbsoluteMove%s><ProfileToken>profile_1</ProfileToken><Position><tt:PanTilt x="0.5" '
            'y="-0.5"/><tt:Zoom x="0.25"/></Position><Speed><tt:PanTilt x="1" y="1"/></Speed>'
            '</AbsoluteMove>' % PTZ, TOKEN),
        "continuous-move": soap(
            '<ContinuousMove%s><ProfileToken>profile_1</ProfileToken><Velocity><tt:PanTilt x="0.1" '
            'y="0"/></Velocity><Timeout>PT1.5S</Timeout></ContinuousMove>' % PTZ, TOKEN),
        "entities": b"\0" + (b'<?xml version="1.0"?><!DOCTYPE s [<!ENTITY a "x"><!ENTITY b "&a;&a;">]>'
                              + ENVELOPE.format(header="", body="<X%s>&b;</X>" % PTZ).encode()),
        "soap11": b'\0<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Body/>'
                  b'</e:Envelope>',
        "digest": b'\1Digest username="op", realm="velmora-onvif", nonce="5f5e100.0123456789abcdef'
                  b'0123456789abcdef", uri="/onvif/ptz_service", qop=auth, nc=00000001, '
                  b'cnonce="abc", response="0123456789abcdef0123456789abcdef"',
        "digest-absolute-uri": b'\1Digest username="op", realm="velmora-onvif", nonce="1.2", '
                               b'uri="http://127.0.0.1/onvif/ptz_service?a=b", qop=auth, '
                               b'nc=ffffffff, cnonce="", response=""',
    }


def main():
    write("fuzz_serialize", serialize_seeds())
    write("fuzz_reply_dispatch", reply_seeds())
    write("fuzz_sync_reply", reply_seeds())
    write("fuzz_settings", settings_seeds())
    write("fuzz_status_cache", status_cache_seeds())
    write("fuzz_onvif_request", onvif_seeds())


if __name__ == "__main__":
    main()
