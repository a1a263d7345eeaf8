"""Stand-ins for the log sockets a daemon writes to, and queries of what they got.

  logsink.py journal SOCKET OUT READY   receive native journal entries at SOCKET
  logsink.py syslog SOCKET OUT READY    receive syslog datagrams at SOCKET
  logsink.py count OUT CONDITION...     entries that meet every CONDITION
  logsink.py sum OUT FIELD CONDITION...  sum of FIELD over those entries
  logsink.py grep OUT TEXT              entries with TEXT in any field

Each received entry is one JSON object per line of OUT, written and flushed
as it arrives, so a test can wait for an entry. A CONDITION is FIELD=VALUE
(equal) or FIELD^=PREFIX (begins with). A syslog datagram becomes
{"PRIORITY": ..., "FACILITY": ..., "TAG": ..., "MESSAGE": ...}.
"""
import array
import json
import os
import re
import socket
import struct
import sys


def parse_journal(data):
    """The fields of one native journal datagram."""
    entry = {}
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        line = data[at:end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            at = end + 1
        else:
            # A value with a line feed: the name, a 64-bit little-endian size,
            # the bytes and a closing line feed.
            name = line
            (size,) = struct.unpack("<Q", data[end + 1:end + 9])
            value = data[end + 9:end + 9 + size]
            if data[end + 9 + size:end + 10 + size] != b"\n":
                raise ValueError("binary field not closed")
            at = end + 10 + size
        entry[name.decode()] = value.decode("utf-8", "replace")
    return entry


SYSLOG_LINE = re.compile(rb"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?([^:\[]+)(?:\[(\d+)\])?: (.*)$",
                         re.S)


def parse_syslog(data):
    match = SYSLOG_LINE.match(data)
    if not match:
        return {"UNPARSED": data.decode("utf-8", "replace")}
    value = int(match.group(1))
    return {"PRIORITY": str(value & 7), "FACILITY": str(value >> 3),
            "TAG": match.group(2).decode(), "PID": (match.group(3) or b"").decode(),
            "MESSAGE": match.group(4).decode("utf-8", "replace")}


def serve(kind, path, out, ready):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.unlink(path)
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.bind(path)
    os.chmod(path, 0o666)
    open(ready, "w").close()
    with open(out, "a") as log:
        while True:
            fds = array.array("i")
            data, ancillary, _, _ = sink.recvmsg(1 << 20, socket.CMSG_SPACE(16 * fds.itemsize))
            for level, kind_of, payload in ancillary:
                if level == socket.SOL_SOCKET and kind_of == socket.SCM_RIGHTS:
                    fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
            # A large entry comes as a sealed memory file instead of bytes.
            for fd in fds:
                data = os.pread(fd, os.fstat(fd).st_size, 0)
                os.close(fd)
            entry = parse_journal(data) if kind == "journal" else parse_syslog(data)
            log.write(json.dumps(entry, sort_keys=True) + "\n")
            log.flush()


def entries(out):
    try:
        with open(out) as log:
            return [json.loads(line) for line in log if line.strip()]
    except FileNotFoundError:
        return []


def meets(entry, condition):
    name, value = condition.split("=", 1)
    if name.endswith("^"):
        return entry.get(name[:-1], "").startswith(value)
    return entry.get(name) == value


def matching(out, conditions):
    return [entry for entry in entries(out) if all(meets(entry, c) for c in conditions)]


def main():
    command = sys.argv[1]
    if command in ("journal", "syslog"):
        serve(command, *sys.argv[2:5])
    elif command == "count":
        print(len(matching(sys.argv[2], sys.argv[3:])))
    elif command == "sum":
        field = sys.argv[3]
        print(sum(int(entry.get(field, "0")) for entry in matching(sys.argv[2], sys.argv[4:])))
    elif command == "grep":
        found = [entry for entry in entries(sys.argv[2])
                 if any(sys.argv[3] in value for value in entry.values())]
        for entry in found:
            print(json.dumps(entry, sort_keys=True))
        sys.exit(0 if found else 1)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
