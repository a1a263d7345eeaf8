#!/usr/bin/env python3
"""A GUI-side peer of the IPC socket that reads frames exactly as the frame
format is laid down: one receive for the marker byte, one receive for exactly
the four length bytes, then the payload. A receive of the length that brings
fewer than four bytes is what such a reader takes for a broken frame; this
peer counts it (and reads on, so that a run can say how often it happened).

It answers every "serviceCmd" with {"result": RESULT} and checks that the
"messageid" numbers of the frames it receives rise strictly.

   strict_gui_reader.py SOCKET READY_FILE RESULT
Commands on standard input, one a line, each answered with one JSON line on
standard output:
   stats          counts so far
   batch ROUNDS   ROUNDS times: six commands in one write, their six INVALID
                  answers read back strictly; the content padding varies so
                  that a cut every 1,024 bytes of the answers falls at every
                  offset of some frame's first five bytes
"""
import json
import socket
import struct
import sys
import threading

path, ready_file, result = sys.argv[1], sys.argv[2], sys.argv[3]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(path)
send_lock = threading.Lock()
state = {
    "frames": 0, "short_reads": 0, "decreases": 0, "answered": 0, "replies": 0,
    "duplicate_replies": 0, "last_id": None, "ended": False, "errors": [],
}
state_lock = threading.Lock()
replies = {}  # replyid -> reply content, for the batch rounds
replies_ready = threading.Condition(state_lock)
number = [1000]


def frame(envelope):
    payload = json.dumps(envelope, separators=(",", ":")).encode()
    return b"\0" + struct.pack("<I", len(payload)) + payload


def recv_exactly(n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame():
    marker = sock.recv(1)
    if len(marker) != 1:
        raise EOFError
    length = sock.recv(4)
    if len(length) != 4:
        if not length:
            raise EOFError
        with state_lock:
            state["short_reads"] += 1
        length += recv_exactly(4 - len(length))
    (n,) = struct.unpack("<I", length)
    return 5 + n, json.loads(recv_exactly(n))


def next_number():
    with state_lock:
        number[0] += 1
        return str(number[0])


def reader():
    try:
        while True:
            size, message = read_frame()
            with state_lock:
                state["frames"] += 1
                mid = int(message["messageid"])
                if state["last_id"] is not None and mid <= state["last_id"]:
                    state["decreases"] += 1
                state["last_id"] = mid
            if message["command"] == "serviceCmd":
                answer = {"command": "reply", "messageid": next_number(),
                          "replyid": message["messageid"], "content": {"result": result}}
                with send_lock:
                    sock.sendall(frame(answer))
                with state_lock:
                    state["answered"] += 1
            elif message["command"] == "reply":
                with state_lock:
                    rid = message.get("replyid")
                    if rid in replies:
                        state["duplicate_replies"] += 1
                    replies[rid] = (size, message["content"])
                    state["replies"] += 1
                    replies_ready.notify_all()
    except (EOFError, OSError, ValueError) as error:
        with state_lock:
            state["ended"] = True
            if not isinstance(error, EOFError):
                state["errors"].append(repr(error))
            replies_ready.notify_all()


def batch(rounds):
    covered = [0] * 5  # how often a 1,024-byte cut fell at each offset of a header
    for r in range(rounds):
        pad = 120 + r % 331
        ids = [next_number() for _ in range(6)]
        commands = b"".join(
            frame({"command": "probe", "messageid": i,
                   "content": {"pad": "p" * (pad if k == 0 else 120)}})
            for k, i in enumerate(ids))
        with send_lock:
            sock.sendall(commands)
        with state_lock:
            if not replies_ready.wait_for(
                    lambda: state["ended"] or all(i in replies for i in ids), timeout=20):
                return {"error": "answers missing in round %d" % r}
            if state["ended"]:
                return {"error": "connection ended in round %d" % r}
            got = [replies.pop(i) for i in ids]
        for (_, content), i in zip(got, ids):
            if content.get("status") != "INVALID" or content["message"]["messageid"] != i:
                return {"error": "wrong answer in round %d" % r}
        start = 0
        for size, _ in got:
            for cut in range(1024 * ((start // 1024) + 1), start + size, 1024):
                if cut - start < 5:
                    covered[cut - start] += 1
            start += size
    return {"covered": covered}


threading.Thread(target=reader, daemon=True).start()
open(ready_file, "w").close()
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == "stats":
        with state_lock:
            print(json.dumps(state), flush=True)
    elif words[0] == "batch":
        print(json.dumps(batch(int(words[1]))), flush=True)
