#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (the byte examples of the
protocols and of the configuration file) into <target>/seeds/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target, "seeds")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Controller board: records of operation, size, bytes.
BOARD_OPS = ["init", "battery", "rollpitch", "servo", "button", "setservo", "servospeed", "enable",
             "velocity", "acceleration", "position", "current", "usrequest", "usrange", "usfull"]


def record(op, data):
    return bytes([BOARD_OPS.index(op), len(data)]) + data


def frame(hexbytes):
    return bytes.fromhex(hexbytes)


BOARD_REPLIES = {
    "battery": "FF FF 04 E8 03 DC 05 2F",
    "rollpitch": "FF FF 08 00 00 00 3F 00 00 80 BE 7A",
    "servo": "FF FF 02 00 02 FB",
    "pressed": "FF FF 01 01 FD",
    "released": "FF FF 01 00 FE",
    "pressed-bad-checksum": "FF FF 01 01 FE",
    "pressed-zero-header": "00 00 01 01 FD",
    "two-status": "FF FF 02 01 01 FB",
    "second-status-0": "FF FF 02 01 00 FC",
    "third-status-0": "FF FF 04 01 01 00 01 F8",
    "four-status": "FF FF 04 01 01 01 01 F7",
    "track-values": "FF FF 0A 01 01 E8 03 00 00 18 FC FF FF F6",
    "range-57": "FF FF 02 39 00 C4",
    "range-negative": "FF FF 02 FF FF FF",
    "len-beyond-reply": "FF FF FF 01 FD",
    "short": "FF FF",
}

for name, reply in BOARD_REPLIES.items():
    write("firmware_frame", name, frame(reply))

R = {k: frame(v) for k, v in BOARD_REPLIES.items()}
board_seeds = {
    "init-ok": record("init", b"OK\n"),
    "init-crlf": record("init", b"OK\r\n"),
    "init-no": record("init", b"NO\n"),
    "init-short": record("init", b"K\n"),
    "init-silent": record("init", b""),
    "battery": record("battery", R["battery"]),
    "rollpitch": record("rollpitch", R["rollpitch"]),
    "servo-position": record("servo", R["servo"]),
    "button-pressed": record("button", R["pressed"]),
    "button-released": record("button", R["released"]),
    "button-bad-checksum": record("button", R["pressed-bad-checksum"]),
    "button-zero-header": record("button", R["pressed-zero-header"]),
    "button-len-beyond": record("button", R["len-beyond-reply"]),
    "set-servo-refused": record("setservo", R["pressed"]) + record("setservo", R["released"]),
    "servo-speed": record("servospeed", R["pressed"]),
    "tracks-enable": record("enable", R["two-status"]),
    "velocity-second-status": record("velocity", R["second-status-0"]),
    "acceleration-third-status": record("acceleration", R["third-status-0"]),
    "acceleration-ok": record("acceleration", R["four-status"]),
    "track-position": record("position", R["track-values"]),
    "track-current": record("current", R["track-values"]),
    "us-request": record("usrequest", R["released"]) + record("usrequest", R["pressed"]),
    "us-range": record("usrange", R["range-57"]) + record("usrange", R["range-negative"]),
    "us-full": record("usfull", R["released"]) + record("usrange", R["range-negative"])
    + record("usrange", R["range-57"]),
    "us-full-refused": record("usfull", R["pressed"]),
    # Bytes beyond a reply's size are left for the next command's drain.
    "leftover-tail": record("battery", R["battery"] + b"\x0aUUU") + record("button", R["pressed"]),
    "session": record("init", b"OK\n") + record("battery", R["battery"]) + record("button", R["released"])
    + record("rollpitch", R["rollpitch"]) + record("enable", R["two-status"])
    + record("velocity", R["two-status"]) + record("position", R["track-values"]),
    "late-reply": record("battery", R["battery"][:5]) + record("battery", R["battery"]),
}
for name, data in board_seeds.items():
    write("firmware_replies", name, data)

# Range finder: operation, Start, End, Cluster, then sized replies.
SCAN_OPS = ["open", "laser-on", "laser-off", "close", "distance", "distance-intensity", "distance-intensity-agc"]
STEP_BIAS = 8


def scan_input(op, replies, start=0, end=0, cluster=0):
    head = struct.pack("<BHHb", SCAN_OPS.index(op), start + STEP_BIAS, end + STEP_BIAS, cluster)
    return head + b"".join(struct.pack("<H", len(r)) + r for r in replies)


def checksum(text):
    return bytes([(sum(text) & 0x3F) + 0x30])


def line(text):
    return text + checksum(text) + b"\n"


def encode(value, width):
    return bytes(((value >> (6 * (width - 1 - i))) & 0x3F) + 0x30 for i in range(width))


def scan_reply(cmd, values, stamp=347648):
    stream = b"".join(encode(v, 3) for v in values)
    data = b"".join(line(stream[i:i + 64]) for i in range(0, len(stream), 64))
    return cmd + b"00P\n" + line(encode(stamp, 4)) + data + b"\n"


SWITCH = b"SCIP2.0\n0Ee\n\n"
LASER_ON = b"BM\n00P\n\n"
GD44 = b"GD0044072501\n"
GDFF = b"GD00001080FF\n"
GDDF = b"GD00001080DF\n"
scanner_seeds = {
    "open": scan_input("open", [SWITCH, LASER_ON]),
    "open-bare-status": scan_input("open", [b"SCIP2.0\n0\n\n", LASER_ON]),
    "open-laser-already-on": scan_input("open", [SWITCH, b"BM\n02R\n\n"]),
    "open-laser-refused": scan_input("open", [SWITCH, b"BM\n01Q\n\n"]),
    "open-status-in-switch": scan_input("open", [b"SCIP2.0\n00P\n\n"]),
    "open-silent": scan_input("open", []),
    "laser-on": scan_input("laser-on", [LASER_ON]),
    "laser-off": scan_input("laser-off", [b"QT\n00P\n\n"]),
    "close": scan_input("close", [b"QT\n00P\n\n"]),
    "distance": scan_input("distance", [GD44 + b"00P\n1Dh0=\n1Dh000]\n\n"], 44, 725, 1),
    "distance-across-lines": scan_input("distance", [GD44 + b"00P\n1Dh0=\n1De\nhX\n\n"], 44, 725, 1),
    "distance-intensity": scan_input("distance-intensity", [GDFF + b"00P\n1Dh0=\n1Dh0001Dh:\n\n"], 0, 1080),
    "distance-intensity-agc": scan_input("distance-intensity-agc", [GDDF + b"00P\n1Dh0=\n1Dh0001Dh:\n\n"], 0, 1080),
    "empty-scan": scan_input("distance", [GD44 + b"00P\n1Dh0=\n\n"], 44, 725, 1),
    "bad-status": scan_input("distance", [GD44 + b"01Q\n1Dh0=\n\n"], 44, 725, 1),
    "bad-data-checksum": scan_input("distance", [GD44 + b"00P\n1Dh0=\n1Dh000]\n1Dh000^\n\n"], 44, 725, 1),
    "time-stamp-empty": scan_input("distance", [GD44 + b"00P\n\n"], 44, 725, 1),
    "full-scan": scan_input("distance", [scan_reply(b"GD0000108001\n", [(i * 37) % 4096 for i in range(1081)])],
                            0, 1080, 1),
    "clustered": scan_input("distance", [scan_reply(b"GD0000000903\n", [100, 200, 300, 400])], 0, 9, 3),
    "more-values-than-asked": scan_input("distance", [scan_reply(b"GD0000000301\n", list(range(10)))], 0, 3, 1),
    "pairs-more-than-asked": scan_input("distance-intensity",
                                        [scan_reply(b"GD00000003FF\n", list(range(12)))], 0, 3),
    "end-beyond-field": scan_input("distance", [], 0, 9999 + 1, 1),
}
for name, data in scanner_seeds.items():
    write("scanner_replies", name, data)

# Configuration files.
with open(os.path.join(HERE, "..", "config", "talvorn.conf"), "rb") as f:
    shipped = f.read()
config_seeds = {
    "shipped": shipped,
    "empty": b"",
    "white-space": b" \t\n\r\v\f\n",
    "id-negative": b"Robot_ID -7\n",
    "id-plus": b"Robot_ID +7\n",
    "id-digits-then-letters": b"Robot_ID 12abc Lidar_device /dev/ttyACM0\n",
    "id-not-a-number": b"the Robot_ID is set below\nRobot_ID 3\n",
    "id-last": b"Firmware_device /dev/ttyS0 Robot_ID",
    "text-key-last": b"Robot_ID 1 Data_directory",
    "keys-not-exact": b"robot_id 5 Robot_ID: 6 Firmware_device: /dev/null\n",
    "value-1023": b"Data_directory " + b"d" * 1023 + b"\n",
    "value-1500": b"Kinect_config_file " + b"k" * 1500 + b"\n",
    "key-twice": b"Lidar_device /dev/ttyACM0\nLidar_device /dev/ttyACM1\n",
    "value-spells-key": b"Data_directory Kinect_config_file /tmp/x.xml\n",
    "id-overflow": b"Robot_ID 2147483648 Robot_ID -2147483648\n",
    "no-key": b"nothing here names a setting\n",
}
for name, data in config_seeds.items():
    write("config_file", name, data)
