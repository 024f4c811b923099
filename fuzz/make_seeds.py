#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (the byte examples of the
protocols and of the configuration file) into <target>/seeds/."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target, "seeds")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_all(target, seeds):
    for name, data in seeds.items():
        write(target, name, data)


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
write_all("firmware_replies", board_seeds)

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
write_all("scanner_replies", scanner_seeds)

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
    "path-with-space": b"Data_directory /media/usb stick\n",
    "remark-after-value": b"Lidar_device /dev/ttyACM0\t# the scanner\r\n",
    "keys-on-one-line": b"Firmware_device /dev/ttyS0 Lidar_device /dev/ttyACM0 Robot_ID 2\n",
    "value-holds-nul": b"Kinect_config_file k.xml\0.x\nRobot_ID\0 4\n",
}
write_all("config_file", config_seeds)

# Capture files: a first byte picking the reader (0 cloud, 1 depth), then the file.
CLOUD, DEPTH = b"\x00", b"\x01"


def cloud(points, count=None):
    body = b"".join(struct.pack("<fff", *p) for p, _ in points) + b"".join(bytes(c) for _, c in points)
    return b"CLOUD3D_" + struct.pack("<i", len(points) if count is None else count) + body


def depth(width, height, values=None, size=None):
    values = values if values is not None else [(i * 97) % 8000 for i in range(width * height)]
    return b"DEPTHRAW" + struct.pack("<II", *(size or (width, height))) + struct.pack("<%dH" % len(values), *values)


TWO_POINTS = [((0.1, -0.2, 1.5), (255, 0, 10)), ((-1.0, 0.5, 3.25), (1, 2, 3))]
capture_seeds = {
    "cloud-two-points": CLOUD + cloud(TWO_POINTS),
    "cloud-empty": CLOUD + cloud([]),
    "cloud-count-past-data": CLOUD + cloud(TWO_POINTS, count=3),
    "cloud-negative-count": CLOUD + cloud([], count=-1),
    "cloud-count-past-capacity": CLOUD + cloud([], count=640 * 480 + 1),
    "cloud-header-short": CLOUD + b"CLOUD3D_\x01\x00",
    "cloud-wrong-magic": CLOUD + b"CLOUD3D-" + cloud(TWO_POINTS)[8:],
    "depth-3x2": DEPTH + depth(3, 2),
    "depth-1x1": DEPTH + depth(1, 1, [0]),
    "depth-zero-width": DEPTH + depth(0, 2, []),
    "depth-size-overflows": DEPTH + depth(0, 0, [], size=(0x10000, 0x10001)),
    "depth-past-capacity": DEPTH + depth(0, 0, [], size=(641, 480)),
    "depth-one-pixel-short": DEPTH + depth(3, 2)[:-2],
    "depth-as-cloud": CLOUD + depth(3, 2),
}
write_all("capture_files", capture_seeds)


# Run records: the key names as the format header defines them.
def record_names():
    names = {}
    with open(os.path.join(HERE, "..", "include", "RunRecordFormat.h")) as f:
        for text in f:
            words = text.split()
            if len(words) >= 5 and words[:2] == ["constexpr", "char"] and words[3] == "=":
                names[words[2].split("[")[0]] = words[4].rstrip(";").strip('"')
    return names


K = record_names()


def check_line(message, status, acknowledged=False, wait_ms=None):
    entry = {K["KeyMessage"]: message, K["KeyStatus"]: K[status], K["KeyAcknowledged"]: acknowledged}
    if wait_ms is not None:
        entry[K["KeyWait"]] = wait_ms
    return entry


def run_record(version, verdict, lines, readings, start="2024-05-01T10:03:07+02:00", **v2):
    errors = sum(1 for l in lines if l[K["KeyStatus"]] == K["StatusError"])
    rec = {K["KeyFormat"]: version}
    if version >= 2:
        rec[K["KeySoftwareVersion"]] = v2.get("software", "1.4.0")
    rec.update({
        K["KeyRobot"]: 7, K["KeyStart"]: start, K["KeyEnd"]: "2024-05-01T10:04:00+02:00",
        K["KeySettings"]: {K["KeyRobotId"]: 7, K["KeyFirmwareDevice"]: "/dev/ttyS0",
                           K["KeyLidarDevice"]: "/dev/ttyACM0", K["KeyDataDirectory"]: "/data",
                           K["KeyKinectConfigFile"]: "../config/kinect.xml"},
        K["KeyRunDirectory"]: "/data/Talvorn7_1-5-2024_10-3-7",
    })
    if version >= 2:
        rec[K["KeyStartup"]] = v2.get("startup")
        rec[K["KeySignal"]] = v2.get("signal")
    rec.update({
        K["KeyLines"]: lines, K["KeyLinesNotKept"]: v2.get("not_kept", 0), K["KeyReadings"]: readings,
        K["KeySummary"]: {K["KeySummaryLines"]: len(lines), K["KeySummaryOk"]: len(lines) - errors,
                          K["KeySummaryErrors"]: errors,
                          K["KeySummaryAcknowledged"]: sum(1 for l in lines if l[K["KeyAcknowledged"]]),
                          K["KeyVerdict"]: K[verdict]},
    })
    return json.dumps(rec, indent=2).encode()


def readings(*values):
    keys = ["KeyBatteryElectronics", "KeyBatteryPower", "KeyRoll", "KeyPitch"]
    return {K[k]: v for k, v in zip(keys, values)}


HEALTHY = [check_line("Hardware intialization", "StatusOk"), check_line("Batteries [electronics] 22.80V", "StatusOk"),
           check_line("Batteries [Power] 23.10V", "StatusOk"), check_line("Roll 0.012 radians", "StatusOk"),
           check_line("Pitch -0.008 radians", "StatusOk")]
LOW_POWER = HEALTHY[:2] + [check_line("Batteries [Power] 18.50V", "StatusError", True, 58)] + HEALTHY[3:]
record_seeds = {
    "v1-pass": run_record(1, "VerdictPass", HEALTHY, readings(22.8, 23.1, 0.012, -0.008)),
    "v1-fail-acknowledged": run_record(1, "VerdictFail", LOW_POWER, readings(22.8, 18.5, 0.012, -0.008)),
    "v1-readings-null": run_record(1, "VerdictFail", HEALTHY[:1], readings(None, None, None, None)),
    "v1-start-utc": run_record(1, "VerdictPass", HEALTHY, readings(22.8, 23.1, 0.0, 0.0),
                               start="2024-05-01T08:03:07Z"),
    "v2-pass": run_record(2, "VerdictPass", HEALTHY, readings(22.8, 23.1, 0.012, -0.008)),
    "v2-aborted": run_record(2, "VerdictAborted", HEALTHY[:2], readings(22.8, None, None, None), signal="SIGINT"),
    "v2-startup-failed": run_record(2, "VerdictFail", [], readings(None, None, None, None),
                                    startup={K["KeyStep"]: "Error while connecting to the Lidar", K["KeyCode"]: -3}),
    "v2-readings-nan": run_record(2, "VerdictFail", LOW_POWER, readings(K["NotANumber"], 18.5, K["NotANumber"], 0.0)),
    "v2-lines-not-kept": run_record(2, "VerdictFail", LOW_POWER * 3, readings(22.8, 18.5, 0.3, 0.0), not_kept=40),
    # One failing check past those kept, one line past those a record keeps.
    "v2-four-failures": run_record(2, "VerdictFail", [check_line("Pitch, value out of range %d" % i, "StatusError")
                                                      for i in range(4)], readings(22.8, 23.1, 0.0, 0.3)),
    "v2-lines-past-limit": run_record(2, "VerdictPass", [check_line("Stop motors", "StatusOk")] * 257,
                                      readings(22.8, 23.1, 0.0, 0.0)),
    "v2-implausible": run_record(2, "VerdictFail", LOW_POWER, readings(1e308, -5.0, 7.0, -1e-320)),
    "v2-start-far-offset": run_record(2, "VerdictPass", HEALTHY, readings(22.8, 23.1, 0.0, 0.0),
                                      start="2024-02-29T23:59:60-12:00"),
    "format-3": b'{"format": 3}',
    "format-as-text": b'{"format": "1"}',
    "not-an-object": b"[1, 2]",
    "truncated": run_record(1, "VerdictPass", HEALTHY, readings(22.8, 23.1, 0.0, 0.0))[:150],
    "counts-negative": run_record(1, "VerdictPass", HEALTHY, readings(22.8, 23.1, 0.0, 0.0))
    .replace(b'"errors": 0', b'"errors": -3'),
    "key-twice": b'{"format": 1, "format": 2, "robot": 7, "robot": 1e400}',
}
write_all("history_record", record_seeds)

time_seeds = {
    "offset-plus": b"2024-05-01T10:03:07+02:00",
    "offset-minus": b"2024-05-01T10:03:07-05:30",
    "utc-z": b"2024-05-01T08:03:07Z",
    "space": b"2024-05-01 10:03:07+02:00",
    "leap-day": b"2024-02-29T12:00:00+00:00",
    "not-a-leap-day": b"2023-02-29T12:00:00+00:00",
    "leap-second": b"2016-12-31T23:59:60+00:00",
    "year-0": b"0000-01-01T00:00:00+14:00",
    "year-9999": b"9999-12-31T23:59:59-14:00",
    "no-seconds": b"2024-05-01T10:03+02:00",
    "no-offset": b"2024-05-01T10:03:07",
    "month-13": b"2024-13-01T10:03:07+02:00",
    "signed-fields": b"+024-05-01T10:03:07+02:00",
    "nul-inside": b"2024-05-01T10:03:07+02:00\x00",
    "offset-15h": b"2024-05-01T10:03:07+15:00",
}
write_all("history_time", time_seeds)
