#!/usr/bin/env python3
"""An SSH caller from paramiko, a code base of its own beside OpenSSH's.

ssh_paramiko_client.py PORT MODE
  shell  opens a shell with a window of 2 GiB, prints "shell" and reads
         nothing until a line comes on standard input; then reads the channel
         to its end and prints "read N ends-with-END exit=S".
  exec   asks for a command instead of a shell; prints "refused" or "granted".
  talk   opens a shell, sends "first line\\r\\ntyped ahead" and the bytes 0xff 0x0d,
         reads the channel to its end and prints what came (Python's repr) and
         the exit status.
"""
import sys

import paramiko


def connect(port):
    transport = paramiko.Transport(("127.0.0.1", port),
                                   default_window_size=2**31 - 1,
                                   default_max_packet_size=32768)
    transport.start_client(timeout=30)
    transport.auth_none("paramiko-caller")
    return transport


def shell(port):
    transport = connect(port)
    channel = transport.open_session(window_size=2**31 - 1, max_packet_size=32768)
    channel.get_pty(term="xterm", width=80, height=24)
    channel.invoke_shell()
    print("shell", flush=True)
    sys.stdin.readline()
    total = 0
    tail = b""
    while True:
        data = channel.recv(1 << 20)
        if not data:
            break
        total += len(data)
        tail = (tail + data)[-3:]
    status = channel.recv_exit_status()
    print("read %d %s exit=%d" % (total, "ends-with-END" if tail == b"END" else "cut", status),
          flush=True)
    transport.close()


def talk(port):
    transport = connect(port)
    channel = transport.open_session()
    channel.get_pty(term="vt100", width=80, height=24)
    channel.invoke_shell()
    channel.sendall(b"first line\r\ntyped ahead\xff\r")
    data = b""
    while True:
        chunk = channel.recv(65536)
        if not chunk:
            break
        data += chunk
    print(repr(data), channel.recv_exit_status(), flush=True)
    transport.close()


def exec_command(port):
    transport = connect(port)
    channel = transport.open_session()
    try:
        channel.exec_command("id")
        print("granted", flush=True)
    except paramiko.SSHException:
        print("refused", flush=True)
    transport.close()


if __name__ == "__main__":
    {"shell": shell, "exec": exec_command, "talk": talk}[sys.argv[2]](int(sys.argv[1]))
