#!/usr/bin/env python3
"""dmft-host as a user meets it on a bad day, one case per invocation:

  tool_runs.py CASE TOOL WORKDIR

interrupt-run, interrupt-check  the first SIGINT ends the run as a normal end would: exit 130,
                                the report printed, every file whole, parseable and marked
interrupt-twice                 a second SIGINT ends the process at once; no file is left torn
disk-full                       a file that cannot grow (RLIMIT_FSIZE, as a full disk) is the one
                                named, with the system's reason; everything else is still written
unwritable                      output paths that cannot be written are refused before the run,
                                each with its own reason
stale-save                      --save into an earlier run's directory is refused unless --overwrite
exact-counts                    --frames N gives exactly N frames per stream, in the report and in
                                the saved files, across repeated and many-stream runs
status-terminal                 with stderr on a terminal, run shows one live line of each stream's
                                frames and fps and check the scenario and its step, each cleared
                                before what follows it
status-captured                 with stderr not a terminal, no status line at all
"""
import json
import os
import pty
import re
import select
import resource
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

HANG = 120  # seconds: only names a hang

problems = []


def expect(condition, text):
    if not condition:
        problems.append(text)
    return condition


def run(tool, args, **kw):
    return subprocess.run([tool] + args, capture_output=True, text=True, timeout=HANG, **kw)


def wait_for(predicate, what):
    deadline = time.monotonic() + HANG
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"hang: {what}")
        time.sleep(0.05)


def y4m_frames(path):
    """Frames of a Y4M file, each checked whole against its header's size."""
    with open(path, "rb") as f:
        data = f.read()
    header, _, rest = data.partition(b"\n")
    fields = {p[:1]: p[1:] for p in header.split()[1:]}
    w, h, c = int(fields[b"W"]), int(fields[b"H"]), fields.get(b"C", b"420jpeg")
    chroma = {b"422": w // 2 * h, b"444": w * h}.get(c, w // 2 * (h // 2))
    size = 6 + w * h + 2 * chroma
    if len(rest) % size or any(rest[i:i + 6] != b"FRAME\n" for i in range(0, len(rest), size)):
        raise ValueError(f"{path}: torn or misaligned frames")
    return len(rest) // size


def png_whole(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.startswith(b"\x89PNG\r\n\x1a\n") and data[-8:-4] == b"IEND"


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        problems.append(f"{path}: {e}")
        return None


def saved_counts(directory):
    """Frames per output in the Y4M files of a --save directory."""
    counts = {}
    for name in os.listdir(directory):
        if name.endswith(".y4m"):
            output = int(name[len("output"):name.index("-")])
            counts[output] = counts.get(output, 0) + y4m_frames(os.path.join(directory, name))
    return counts


def check_saved(directory, report):
    counts = saved_counts(directory)
    for o in report["outputs"]:
        expect(counts.get(o["output"], 0) == o["framesOut"],
               f"output {o['output']}: {counts.get(o['output'], 0)} frames saved, {o['framesOut']} came out")
    for name in os.listdir(directory):
        expect(not name.endswith(".part"), f"{name} left behind")
        if name.endswith(".png"):
            expect(png_whole(os.path.join(directory, name)), f"{name} is not a whole PNG")


def interrupt_run(tool, work):
    save, r, t = f"{work}/frames", f"{work}/r.json", f"{work}/t.json"
    p = subprocess.Popen([tool, "run", "--duration", "30", "--save", save, "--overwrite", "--snapshot",
                          "--json", r, "--timeline", t], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupted while frames of both outputs are being saved, not before streaming began.
    wait_for(lambda: os.path.isdir(save) and sum(n.endswith(".y4m.part") for n in os.listdir(save)) == 2,
             "no frame saved of each output")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=HANG)
    expect(p.returncode == 130, f"exit code {p.returncode}, expected 130\n{err}")
    expect("interrupted: the run was stopped early" in out, "no interrupted line in the report:\n" + out)
    expect("contract: no violations" in out, "the report is not whole:\n" + out)
    report, timeline = load_json(r), load_json(t)
    if report:
        expect(report.get("interrupted") is True, "the JSON report is not marked interrupted")
        expect(report["seconds"] < 30, "the run went on to its end")
        expect(all(o["framesOut"] > 0 for o in report["outputs"]), "an output shows no frame")
        check_saved(save, report)
    if timeline:
        expect(timeline.get("otherData", {}).get("interrupted") is True, "the timeline is not marked interrupted")
        expect(any(e["name"].startswith("INTERRUPTED") for e in timeline["traceEvents"]), "no marker in the timeline")
    for which in ("first", "last"):
        expect(os.path.exists(f"{save}/output0-{which}.png"), f"no {which} snapshot")


def interrupt_check(tool, work):
    j, c = f"{work}/j.xml", f"{work}/c.json"
    p = subprocess.Popen([tool, "check", "--junit", j, "--json", c], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    module = p.stdout.readline()
    expect(module.startswith("module: "), f"first line {module!r}")
    first = p.stdout.readline()  # the first scenario's result line: the suite is under way
    expect(first.startswith("types: "), f"second line {first!r}")
    p.send_signal(signal.SIGINT)
    rest, err = p.communicate(timeout=HANG)
    out = module + first + rest
    expect(p.returncode == 130, f"exit code {p.returncode}, expected 130\n{err}")
    expect("interrupted: the suite was stopped early" in out, "no interrupted line:\n" + out)
    run_json = load_json(c)
    try:
        suite = ElementTree.parse(j).getroot().find("testsuite")
    except (OSError, ElementTree.ParseError) as e:
        return expect(False, f"{j}: {e}")
    props = {p.get("name"): p.get("value") for p in suite.find("properties")}
    expect(props.get("interrupted") == "true", "JUnit has no interrupted property")
    if run_json:
        expect(run_json.get("interrupted") is True, "the JSON is not marked interrupted")
        names = [s["name"] for s in run_json["scenarios"]]
        cases = [tc.get("name") for tc in suite.findall("testcase")]
        expect(names == cases, f"JUnit cases {cases} differ from the JSON's {names}")
        not_run = [s for s in run_json["scenarios"] if s["reason"] == "not run: interrupted"]
        expect(not_run and all(s["status"] == "skipped" for s in not_run), "no scenario reported as not run")
        expect(run_json["scenarios"][0]["status"] == "passed", "the scenario that ran is not reported")


def interrupt_twice(tool, work):
    r, save = f"{work}/r2.json", f"{work}/frames2"
    # The second signal must land while the first one's stop is under way; a run that finished
    # its stop before it arrived shows nothing of it and is tried again.
    for attempt in range(5):
        p = subprocess.Popen([tool, "run", "--duration", "30", "--save", save, "--overwrite", "--json", r],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: os.path.isdir(save) and any(n.endswith(".y4m.part") for n in os.listdir(save)),
                 "no frame saved")
        p.send_signal(signal.SIGINT)
        err = ""
        while "interrupted:" not in err:  # two signals sent at once may arrive as one
            line = p.stderr.readline()
            if not line:
                break
            err += line
        p.send_signal(signal.SIGINT)
        _, rest = p.communicate(timeout=HANG)
        err += rest
        expect(p.returncode == 130, f"exit code {p.returncode}, expected 130\n{err}")
        if "interrupted again" in err:
            break
    else:
        expect(False, "the second interrupt never landed during the stop:\n" + err)
    # Whatever was not finished is absent, never torn under its own name.
    if os.path.exists(r):
        load_json(r)
    for name in os.listdir(save):
        if name.endswith(".y4m"):
            y4m_frames(os.path.join(save, name))


def disk_full(tool, work):
    save, r = f"{work}/full", f"{work}/full.json"
    limit = 4 << 20  # a 1080p NV12 frame is 3 MB: its Y4M cannot take a second one

    def limit_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failing write, not a killed process

    p = run(tool, ["run", "--frames", "5", "--streams", "1", "--save", save, "--overwrite", "--snapshot", "--json", r],
            preexec_fn=limit_files)
    torn = f"{save}/output1-NV12-1920x1080.y4m"
    expect(p.returncode == 3, f"exit code {p.returncode}, expected 3\n{p.stderr}")
    expect(f"--save: cannot write {torn}: {os.strerror(27)}" in p.stderr, "the torn file is not named:\n" + p.stderr)
    expect("contract: no violations" in p.stdout, "no report:\n" + p.stdout)
    expect(not os.path.exists(torn) and not os.path.exists(torn + ".part"), "the torn file is left")
    expect(png_whole(f"{save}/output1-first.png"), "the first snapshot, written before, is lost")
    expect(load_json(r) is not None, "the JSON report is lost")


def unwritable(tool, work):
    afile = f"{work}/a-file"
    open(afile, "w").close()
    cases = [
        (["run", "--frames", "100000000", "--json", f"{afile}/r.json"], f"--json: cannot write {afile}/r.json: "
         + os.strerror(20)),
        (["run", "--frames", "100000000", "--timeline", f"{work}/missing/t.json"],
         f"--timeline: cannot write {work}/missing/t.json: " + os.strerror(2)),
        (["run", "--frames", "100000000", "--json", work], f"--json: cannot write {work}: " + os.strerror(21)),
        (["check", "--junit", f"{afile}/j.xml"], f"--junit: cannot write {afile}/j.xml: " + os.strerror(20)),
        (["check", "--json", f"{work}/missing/c.json"], f"--json: cannot write {work}/missing/c.json: "
         + os.strerror(2)),
    ]
    readonly = f"{work}/read-only"
    os.makedirs(readonly, exist_ok=True)
    os.chmod(readonly, 0o555)
    if not os.access(readonly, os.W_OK):  # root writes anyway
        cases.append((["check", "--junit", f"{readonly}/j.xml"], f"--junit: cannot write {readonly}/j.xml: "
                      + os.strerror(13)))
    for args, message in cases:
        p = run(tool, args)
        expect(p.returncode == 3, f"{args}: exit code {p.returncode}, expected 3")
        expect(message in p.stderr, f"{args}: expected {message!r}, got {p.stderr!r}")
        expect("passed" not in p.stdout and "frames" not in p.stdout, f"{args}: it ran first:\n{p.stdout}")
    for args in (["run", "--json", f"{work}/same", "--timeline", f"{work}/./same"],
                 ["check", "--json", f"{work}/same", "--junit", f"{work}/../{os.path.basename(work)}/same"]):
        p = run(tool, args)
        expect(p.returncode == 2 and "name the same file" in p.stderr, f"{args}: {p.returncode} {p.stderr!r}")


def stale_save(tool, work):
    save = f"{work}/stale"
    first = run(tool, ["run", "--frames", "3", "--fps", "0", "--save", save, "--snapshot"])
    expect(first.returncode == 0, first.stderr)
    names = sorted(os.listdir(save))
    second = run(tool, ["run", "--frames", "4", "--fps", "0", "--save", save])
    expect(second.returncode == 3, f"exit code {second.returncode}, expected 3")
    expect(all(n in second.stderr for n in names[:5]), "the earlier files are not named:\n" + second.stderr)
    expect(sorted(os.listdir(save)) == names, "the refusal changed the directory")
    third = run(tool, ["run", "--frames", "4", "--fps", "0", "--save", save, "--overwrite"])
    expect(third.returncode == 0, third.stderr)
    expect(not any(n.endswith(".png") for n in os.listdir(save)), "an earlier run's snapshots are left")
    expect(all(c == 4 for c in saved_counts(save).values()), f"counts {saved_counts(save)}")


def exact_counts(tool, work):
    profile = f"{work}/sixty-four.json"
    streams = [{"id": i, "category": ["preview", "record"][i % 2],
                "types": [{"subtype": "NV12", "width": 64, "height": 48}]} for i in range(64)]
    with open(profile, "w") as f:
        json.dump({"name": "sixty-four streams", "streams": streams}, f)
    runs = [([], 10, 12), (["--profile", profile], 5, 4), (["--profile", profile, "--cycles", "2"], 3, 2)]
    for extra, frames, times in runs:
        for i in range(times):
            r, save = f"{work}/counts.json", f"{work}/counts"
            args = extra[:2] + ["run", "--frames", str(frames), "--save", save, "--overwrite", "--json", r] + extra[2:]
            p = run(tool, args)
            if not expect(p.returncode == 0, f"{args}: exit {p.returncode}\n{p.stderr}"):
                continue
            report = load_json(r)
            cycles = 2 if "--cycles" in extra else 1
            wrong = [(o["output"], o["framesIn"], o["framesOut"]) for o in report["outputs"]
                     if o["framesIn"] != frames * cycles or o["framesOut"] != frames * cycles]
            expect(not wrong, f"{args}, run {i}: (output, in, out) not {frames * cycles}: {wrong}")
            check_saved(save, report)


def on_terminal(tool, args, work, both=False):
    """Runs the tool with stderr (both: and stdout) on a pseudo-terminal; its stdout and what the
    terminal got."""
    main, side = pty.openpty()
    out_path = f"{work}/stdout.txt"
    with open(out_path, "wb") as out_file:  # a file: a full pipe would stall the tool
        p = subprocess.Popen([tool] + args, stdin=subprocess.DEVNULL, stdout=side if both else out_file, stderr=side)
    os.close(side)
    terminal, deadline = b"", time.monotonic() + HANG
    while time.monotonic() < deadline:
        if select.select([main], [], [], 0.2)[0]:
            try:
                data = os.read(main, 65536)
            except OSError:  # the tool closed its side
                data = b""
            if not data:
                break
            terminal += data
        elif p.poll() is not None:
            break
    os.close(main)
    p.wait(timeout=HANG)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        out = f.read()
    return p.returncode, out, terminal.decode(errors="replace")


def screen(terminal):
    """The lines as the terminal shows them: a carriage return writes over the line from its start."""
    lines = []
    for raw in terminal.replace("\r\n", "\n").split("\n"):
        line = []
        for part in raw.split("\r"):
            line[:len(part)] = part
        lines.append("".join(line).rstrip())
    return lines


def shown_whole(terminal, pattern):
    """Lines that begin as pattern says are that and nothing else (nothing of the status line left)."""
    found = [line for line in screen(terminal) if re.match(pattern, line)]
    return bool(found) and all(re.fullmatch(pattern, line) for line in found)


RUN_LINE = re.compile(r"\r0: (\d+) frames (\d+\.\d) fps \| 1: (\d+) frames (\d+\.\d) fps \| (\d+\.\d) s")


def status_terminal(tool, work):
    code, out, terminal = on_terminal(tool, ["run", "--duration", "3"], work)
    expect(code == 0, f"run: exit {code}\n{out}\n{terminal}")
    lines = RUN_LINE.findall(terminal)
    if expect(len(lines) >= 2, f"no status line redrawn with each stream's frames and fps: {terminal!r}"):
        expect(any(float(line[1]) > 0 and float(line[3]) > 0 for line in lines), f"a stream shows no rate: {lines}")
        expect(int(lines[-1][0]) > 0 and int(lines[-1][2]) > 0, f"a stream shows no frame: {lines[-1]}")
        expect(int(lines[0][0]) <= int(lines[-1][0]), f"frames went back: {lines}")
    # The last thing on the terminal blanks the line and returns to its start, for the report.
    expect(re.search(r"\r +\r$", terminal) is not None, f"the line is not cleared at the end: {terminal[-120:]!r}")
    expect("\r" not in out and "fps |" not in out, "the status line reached stdout")
    # Stdout on the same terminal, as a user has it: the report starts on a clean line.
    code, _, terminal = on_terminal(tool, ["run", "--duration", "2"], work, both=True)
    expect(code == 0 and RUN_LINE.search(terminal), f"run: exit {code}, no status line: {terminal[:300]!r}")
    expect(shown_whole(terminal, r"profile: Norvale virtual webcam"), f"the report is mixed with the status line: {screen(terminal)}")

    code, out, terminal = on_terminal(tool, ["check", "--scenario", "switch,flush", "--frames", "5"], work)
    expect(code == 0, f"check: exit {code}\n{out}\n{terminal}")
    expect(re.search(r"\rswitch: output stream 0, \d+ of \d+ switches, \d+\.\d s", terminal) is not None,
           f"no switch step on the terminal: {terminal[:300]!r}")
    expect(re.search(r"\rflush: flush of output stream \d, \d+\.\d s", terminal) is not None,
           f"no flush step on the terminal: {terminal[-300:]!r}")
    expect(re.search(r"\r +\r$", terminal) is not None, f"the line is not cleared at the end: {terminal[-120:]!r}")
    expect(re.search(r"^switch: passed in [^\n]*\nflush: passed in ", out, re.M) is not None,
           f"the result lines are not clean:\n{out}")
    code, _, terminal = on_terminal(tool, ["check", "--scenario", "switch,flush", "--frames", "5"], work, both=True)
    expect(code == 0, f"check: exit {code}\n{terminal}")
    for result in ("switch", "flush"):
        expect(shown_whole(terminal, result + r": passed in \d+\.\d+ s"),
               f"{result}'s result is mixed with the status line: {screen(terminal)}")


def status_captured(tool, work):
    for args in (["run", "--duration", "2"], ["check", "--scenario", "switch", "--frames", "5"]):
        p = run(tool, args)
        expect(p.returncode == 0, f"{args}: exit {p.returncode}\n{p.stderr}")
        expect(p.stderr == "", f"{args}: stderr off a terminal: {p.stderr[:300]!r}")
        expect("\r" not in p.stdout, f"{args}: a carriage return in stdout")


CASES = {f.__name__.replace("_", "-"): f for f in
         (interrupt_run, interrupt_check, interrupt_twice, disk_full, unwritable, stale_save, exact_counts,
          status_terminal, status_captured)}

if __name__ == "__main__":
    case, tool, work = sys.argv[1], sys.argv[2], sys.argv[3]
    work = os.path.join(work, case)
    subprocess.run(["rm", "-rf", work], check=True)
    os.makedirs(work)
    CASES[case](tool, work)
    for p in problems:
        print("FAIL:", p)
    sys.exit(1 if problems else 0)
