"""A stand-in for the real launchers in the runner and command tests.

It records how it was started (argv, its environment, whether it runs isolated, the job
file), then does what the plan in LUMIVEX_TEST_PLAN (a JSON object) says:
  write:      [{"arg": i, "text": t}]   write text t to sys.argv[i] (negative i allowed)
  touch:      [{"arg": i, "suffix": s, "dir": bool}]  create sys.argv[i] + s
  replace:    [{"arg": i, "suffix": s, "text": t}]  put a new file of text t at sys.argv[i] + s,
                                        renamed over what is there (as the tools do)
  keep:       [{"arg": i, "to": path}]  copy the file sys.argv[i] to path
  grandchild: path                      start a sleeping grandchild, write its pid there
  escapees:   path                      start a sleeping grandchild in a session of its own
                                        and a double-forked one, write both pids there
  remove_folder: true                   remove the folder of the last argument (the output)
  stdout / stderr: text                 printed as given, "{folder}" standing for the folder of
                                        the last argument (the output); stdout_lead and stderr_lead
                                        (text, count) are printed count times first
  rendezvous: [dir, n]                  wait (10 s at most) until n launchers are in dir
  memory_error: true                    exhaust a small address-space limit (MemoryError)
  signal:     n                         end by signal n, sent to itself
  sleep:      seconds                   sleep before ending
  exit:       status                    exit status (default 0)
  check:      plan                      the plan of a run whose first argument is "--check"
                                        (an import check before a conversion), in place of
                                        the rest
  check_copy: plan                      likewise of a run whose first argument is
                                        "--check-copy" (the check of a copied COPC input)
The record goes to LUMIVEX_TEST_RECORD (with the job file as Python's json reads it), the
job file's bytes to that path + ".job".
Like the real launchers, it first starts the watch that ends its process group with the
program that started it (modules/parent_watch).
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

def record(record_path: str) -> None:
    job_files = [a for a in sys.argv[1:] if os.path.basename(a).startswith("zanith_")]
    job: object = None
    for path in job_files:
        shutil.copyfile(path, record_path + ".job")
        with open(path, encoding="utf-8") as f:
            job = json.load(f)  # as the tools read it
    with open(record_path, "w", encoding="utf-8") as out:
        json.dump({"argv": sys.argv, "env": dict(os.environ), "isolated": sys.flags.isolated,
                   "jobs": job_files, "job": job}, out)


def start_escapees(pid_path: str) -> None:
    """Descendants that leave the process group: one by setsid, one by a double fork
    whose middle process ends at once, so that it loses its parent."""
    sleeper = [sys.executable, "-c", "import time; time.sleep(120)"]
    own_session = subprocess.Popen(sleeper, start_new_session=True)
    read_end, write_end = os.pipe()
    middle = os.fork()
    if middle == 0:
        os.setsid()
        if os.fork() == 0:
            os.write(write_end, str(os.getpid()).encode())
            os.execv(sys.executable, sleeper)
        os._exit(0)
    os.waitpid(middle, 0)
    os.close(write_end)
    orphan = int(os.read(read_end, 32))
    with open(pid_path + ".part", "w") as out:
        out.write(f"{own_session.pid}\n{orphan}\n")
    os.replace(pid_path + ".part", pid_path)


def main() -> None:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "modules"))
    import parent_watch
    parent_watch.start()
    plan: dict = json.loads(os.environ.get("LUMIVEX_TEST_PLAN", "{}"))
    for first, key in (("--check", "check"), ("--check-copy", "check_copy")):
        if sys.argv[1:2] == [first] and key in plan:
            plan = plan[key]
    record_path = os.environ.get("LUMIVEX_TEST_RECORD")
    if record_path:
        record(record_path)
    for item in plan.get("keep", []):
        shutil.copyfile(sys.argv[item["arg"]], item["to"])
    for item in plan.get("write", []):
        with open(sys.argv[item["arg"]], "w", encoding="utf-8") as out:
            out.write(item["text"])
    for item in plan.get("touch", []):
        path = sys.argv[item["arg"]] + item["suffix"]
        if item.get("dir"):
            os.makedirs(os.path.join(path, "inner"), exist_ok=True)
        else:
            open(path, "w").close()
    for item in plan.get("replace", []):
        path = sys.argv[item["arg"]] + item.get("suffix", "")
        with open(path + ".new", "w", encoding="utf-8") as out:
            out.write(item["text"])
        os.replace(path + ".new", path)
    if "rendezvous" in plan:
        folder, count = plan["rendezvous"]
        open(os.path.join(folder, str(os.getpid())), "w").close()
        deadline = time.monotonic() + 10
        while len(os.listdir(folder)) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        print(json.dumps({"met": len(os.listdir(folder))}))
    if "grandchild" in plan:
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
        # Whole or absent: the test reads the pid as soon as the file is there.
        with open(plan["grandchild"] + ".part", "w") as out:
            out.write(str(child.pid))
        os.replace(plan["grandchild"] + ".part", plan["grandchild"])
    if "escapees" in plan:
        start_escapees(plan["escapees"])
    # Both streams are written in turns, so a reader that drains one pipe at a time stalls.
    out_lead, out_count = plan.get("stdout_lead", ["", 0])
    err_lead, err_count = plan.get("stderr_lead", ["", 0])
    for i in range(max(out_count, err_count)):
        if i < out_count:
            sys.stdout.write(out_lead)
        if i < err_count:
            sys.stderr.write(err_lead)
    folder = os.path.dirname(sys.argv[-1])
    if plan.get("remove_folder"):
        shutil.rmtree(folder)
    sys.stdout.write(plan.get("stdout", "").replace("{folder}", folder))
    sys.stdout.flush()
    sys.stderr.write(plan.get("stderr", "").replace("{folder}", folder))
    sys.stderr.flush()
    if plan.get("memory_error"):
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        blocks = [bytearray(1 << 28) for _ in range(16)]
        print(len(blocks))
    if "sleep" in plan:
        time.sleep(plan["sleep"])
    if "signal" in plan:
        os.kill(os.getpid(), int(plan["signal"]))
    sys.exit(int(plan.get("exit", 0)))
