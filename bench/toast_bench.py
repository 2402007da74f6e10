#!/usr/bin/env python3
"""Toast windows of the real GTK program under Xvfb, linked to a mosquitto
broker on loopback, each in a private home. Prints its figures.

  toast_bench.py memory [--toasts 3]   PSS of the process tree before, with
                                       the toasts on screen, and after they closed
  toast_bench.py burst [--presses 1000] a burst of profile-button presses: every
                                       toast shown in turn, PSS before and after,
                                       and the main loop's answer time throughout

Options: --program PATH (default build/src/orvanta-desk-bridge), --keep (leave
the private folders for a look), --settle SECONDS (quiet time before a
reading), --detail (each process's largest mappings by name), --env NAME=VALUE
(added to the program's environment, which its WebKit processes inherit; for
trying a setting, may be given more than once).

The answer time is that of the single-instance socket, which the program
answers on its main thread, the thread that also answers every page's bridge
call: a page call waits at least as long.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree_pids(root_pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    pids, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(children.get(pid, []))
    return pids


ROLLUP_FIELDS = ("Pss", "Pss_Anon", "Pss_File", "Pss_Shmem")


def rollup_kib(pid):
    """The PSS of a process and its anonymous, file and shared-memory parts."""
    values = dict.fromkeys(ROLLUP_FIELDS, 0)
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in values:
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def mapping_groups(pid):
    """PSS in KiB by what a mapping holds: a file's name, [heap], [anon] and so on."""
    groups = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    name = fields[5].rsplit("/", 1)[-1] if len(fields) > 5 else "[anon]"
                elif fields and fields[0] == "Pss:":
                    groups[name] = groups.get(name, 0) + int(fields[1])
    except OSError:
        pass
    return groups


def tree_cpu_seconds(root_pid):
    """User and system CPU time of the tree so far, in seconds."""
    ticks = 0
    for pid in tree_pids(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            continue
    return ticks / os.sysconf("SC_CLK_TCK")


def tree_pss(root_pid, detail=False):
    """PSS of the tree in MB, and each process's part by name (MB, with its
    anonymous / file / shared-memory split, and with detail the largest
    mapping groups)."""
    parts = {}
    for pid in tree_pids(root_pid):
        try:
            name = Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            continue
        part = parts.setdefault(name, {"rollup": dict.fromkeys(ROLLUP_FIELDS, 0), "groups": {}})
        for key, value in rollup_kib(pid).items():
            part["rollup"][key] += value
        if detail:
            for group, value in mapping_groups(pid).items():
                part["groups"][group] = part["groups"].get(group, 0) + value
    total = sum(part["rollup"]["Pss"] for part in parts.values())
    return total / 1024, dict(sorted(parts.items()))


class Rig:
    """Xvfb, a broker and the program, each in a private folder."""

    def __init__(self, program, keep, profile, detail=False, extra_env=()):
        self.detail = detail
        self.folder = Path(tempfile.mkdtemp(prefix="odb-toast-bench-"))
        self.keep = keep
        self.procs = []
        home = self.folder / "home"
        self.work = self.folder / "work"
        runtime = self.folder / "runtime"
        for d in (home, self.work, runtime):
            d.mkdir(mode=0o700)
        self.env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                        XDG_DATA_HOME=str(home / ".local/share"), XDG_RUNTIME_DIR=str(runtime),
                        NO_AT_BRIDGE="1")
        self.env.update(extra_env)
        self.socket_path = runtime / "io.orvanta.deskbridge.sock"

        # The X server picks a free display and tells it on a pipe.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
                                 "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.procs.append(xvfb)
        with os.fdopen(read_end) as f:
            display = f.readline().strip()
        self.env["DISPLAY"] = ":" + display

        self.port = free_port()
        conf = self.folder / "mosquitto.conf"
        conf.write_text(("user root\n" if os.geteuid() == 0 else "") +
                        f"listener {self.port} 127.0.0.1\npersistence false\nallow_anonymous true\n"
                        f"max_queued_messages 100000\n")
        self.procs.append(subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("the broker did not start")
                time.sleep(0.05)

        (self.work / "config.toml").write_text(f'[mqtt]\nbroker = "127.0.0.1"\nport = {self.port}\n')
        (self.work / "notifications.toml").write_text(
            f'[profiles.{profile}]\nname = "{profile}"\ntitle = "Bench"\nmessage = "A toast of the bench"\n'
            'enabled = true\nvolume = 1.0\nmuted = true\n')

        # Its "online" names the device.
        online = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", "+/state",
                                   "-C", "1", "-W", "120", "-v"], stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        self.log_path = self.folder / "output.log"
        self.log_file = open(self.log_path, "w")
        self.program = subprocess.Popen([str(program)], cwd=self.work, env=self.env, stdout=self.log_file,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(self.program)
        line = online.communicate()[0].strip()
        if not line.endswith(" online"):
            raise SystemExit("the program did not come online:\n" + self.output()[-3000:])
        self.device = line.split("/", 1)[0]
        self.wait_for("Main window shown and focused after loading", 120)

    def output(self):
        return self.log_path.read_text(errors="replace")

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if time.monotonic() > deadline or self.program.poll() is not None:
                raise SystemExit(f"no '{text}' within {timeout} s:\n" + self.output()[-3000:])
            time.sleep(0.1)

    def wait_for_count(self, pattern, count, timeout):
        deadline = time.monotonic() + timeout
        while len(re.findall(pattern, self.output())) < count:
            if time.monotonic() > deadline or self.program.poll() is not None:
                raise SystemExit(f"fewer than {count} of '{pattern}' within {timeout} s:\n" + self.output()[-3000:])
            time.sleep(0.5)

    def press(self, topic, times):
        pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-q", "1",
                                "-l"], stdin=subprocess.PIPE, text=True)
        pub.communicate("".join("press\n" for _ in range(times)))

    def answer_time(self):
        """Seconds the main loop takes to answer a later start (None: no answer)."""
        started = time.monotonic()
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(str(self.socket_path))
                s.sendall(json.dumps({"arguments": [], "workingFolder": str(self.work)}).encode())
                s.shutdown(socket.SHUT_WR)
                if not s.recv(8).startswith(b"ok"):
                    return None
        except OSError:
            return None
        return time.monotonic() - started

    def pss(self):
        return tree_pss(self.program.pid, self.detail)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.log_file.close()
        if self.keep:
            print(f"kept {self.folder}")
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


def show(label, reading):
    total, parts = reading
    print(f"{label:<28} {total:8.1f} MB")
    for name, part in parts.items():
        r = {k: v / 1024 for k, v in part["rollup"].items()}
        print(f"    {name:<24} {r['Pss']:7.1f} MB  (anon {r['Pss_Anon']:.1f}, file {r['Pss_File']:.1f}, "
              f"shmem {r['Pss_Shmem']:.1f})")
        largest = sorted(part["groups"].items(), key=lambda item: -item[1])[:8]
        if largest:
            print("        " + ", ".join(f"{group} {value / 1024:.1f}" for group, value in largest))


def quiet(rig, seconds):
    """Waits; returns the CPU seconds the tree used meanwhile."""
    started = tree_cpu_seconds(rig.program.pid)
    time.sleep(seconds)
    return tree_cpu_seconds(rig.program.pid) - started


def memory(rig, args):
    time.sleep(args.settle)
    idle_cpu = quiet(rig, args.settle)
    before = rig.pss()
    show("main window", before)
    print(f"CPU of the tree over {args.settle:.0f} quiet seconds with the main window: {idle_cpu:.2f} s")
    rig.press(f"{rig.device}/command/notify_bench", args.toasts)
    last = f"toast_{args.toasts - 1}"
    rig.wait_for(f"Positioning toast '{last}'", 120)
    time.sleep(1)
    during = rig.pss()
    show(f"with {args.toasts} toasts", during)
    rig.wait_for_count(r"Removed manually closed toast '", args.toasts, 120)
    time.sleep(args.settle)
    after = rig.pss()
    show("after they closed", after)
    print(f"per toast: {(during[0] - before[0]) / args.toasts:.1f} MB; after - before: {after[0] - before[0]:+.1f} MB")


def burst(rig, args):
    time.sleep(args.settle)
    before = rig.pss()
    show("before the burst", before)
    answers, peak = [], [before[0]]
    done = threading.Event()

    def probe():
        while not done.is_set():
            answers.append(rig.answer_time())
            time.sleep(0.1)

    def watch_memory():
        while not done.is_set():
            peak[0] = max(peak[0], rig.pss()[0])
            time.sleep(1)

    threads = [threading.Thread(target=probe), threading.Thread(target=watch_memory)]
    for t in threads:
        t.start()
    started = time.monotonic()
    rig.press(f"{rig.device}/command/notify_bench", args.presses)
    pressed = time.monotonic() - started
    try:
        rig.wait_for_count(r"Removed manually closed toast '", args.presses, args.presses * 5 + 300)
    finally:
        done.set()
        for t in threads:
            t.join()
    took = time.monotonic() - started
    time.sleep(args.settle)
    after = rig.pss()
    show("after the burst", after)

    out = rig.output()
    shown = {int(n) for n in re.findall(r"Positioning toast 'toast_(\d+)'", out)}
    reported = {int(n) for n in re.findall(r"Toast 'toast_(\d+)' reporting desired size", out)}
    most = max((int(n) for n in re.findall(r"Repositioning (\d+) toast windows", out)), default=0)
    restack_lines = out.count("Repositioning toast '")
    answered = [a for a in answers if a is not None]
    print(f"presses: {args.presses} in {pressed:.2f} s; last toast closed after {took:.0f} s")
    print(f"toasts shown: {len(shown)} of {args.presses} (size reports: {len(reported)})")
    print(f"most toasts restacked at once: {most}; restack lines: {restack_lines}")
    print(f"peak PSS: {peak[0]:.1f} MB; after - before: {after[0] - before[0]:+.1f} MB")
    if answered:
        ms = sorted(a * 1000 for a in answered)
        print(f"main-loop answers: {len(answered)} of {len(answers)}; median {statistics.median(ms):.1f} ms, "
              f"p99 {ms[int(len(ms) * 0.99) - 1]:.1f} ms, max {ms[-1]:.1f} ms, over 100 ms: "
              f"{sum(1 for m in ms if m > 100)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["memory", "burst"])
    parser.add_argument("--program", default=str(ROOT / "build" / "src" / "orvanta-desk-bridge"))
    parser.add_argument("--toasts", type=int, default=3)
    parser.add_argument("--presses", type=int, default=1000)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--detail", action="store_true")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    extra_env = [entry.split("=", 1) for entry in args.env]
    if any(len(entry) != 2 for entry in extra_env):
        parser.error("--env takes NAME=VALUE")
    rig = Rig(Path(args.program), args.keep, "bench", args.detail, extra_env)
    try:
        (memory if args.mode == "memory" else burst)(rig, args)
    finally:
        rig.close()


if __name__ == "__main__":
    sys.exit(main())
