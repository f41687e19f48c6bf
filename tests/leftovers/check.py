"""What the Docker suite leaves behind: containers and networks labelled ours, and processes whose command
line or working directory lies in the build tree (the programs and scripts the tests start, and the test
programs themselves). This checker and the processes it descends from (ctest, the shell that ran it) do not
count, nor do its own children, nor the local registry of the pull tests (scripts/test-registry, shared by
the runs and stopped by scripts/test at the end). Exit status 1 names everything found; 0 when nothing is left."""

import os
import subprocess
import sys

OWNED = "org.kelvo.owned"


def docker_lines(args):
    """The output lines of a docker command, or None when the engine does not answer."""
    try:
        r = subprocess.run(["docker"] + args, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if r.returncode != 0:
        return None
    return [line for line in r.stdout.splitlines() if line.strip()]


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    fields = stat[stat.rfind(")") + 2:].split()
    return int(fields[1]) if len(fields) > 1 else None


def ancestry(pid):
    seen = []
    while pid and pid not in seen and len(seen) < 512:
        seen.append(pid)
        pid = parent_of(pid)
    return seen


def inside(path, tree):
    return path == tree or path.startswith(tree + "/")


def registry_pid():
    state = os.environ.get("KELVO_TEST_REGISTRY_DIR", "/tmp/kelvo-test-registry")
    try:
        with open(os.path.join(state, "pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def leftover_processes(tree):
    me = os.getpid()
    mine = set(ancestry(me))
    registry = registry_pid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if pid in mine or me in ancestry(pid) or pid == registry:
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            cwd = ""
        if not cmdline:
            continue  # a kernel thread or a zombie
        if tree in cmdline or inside(cwd, tree):
            found.append(f"process {pid}: {cmdline[:300]} (in {cwd or '?'})")
    return found


def main():
    tree = os.path.realpath(sys.argv[1])
    problems = []
    containers = docker_lines(["ps", "-a", "--filter", f"label={OWNED}", "--format",
                               '{{.ID}} {{.Names}} {{.Status}} pid {{.Label "org.kelvo.owner-pid"}}'])
    networks = docker_lines(["network", "ls", "--filter", f"label={OWNED}", "--format", "{{.ID}} {{.Name}}"])
    if containers is None or networks is None:
        print("the Docker engine does not answer: containers and networks are not checked")
    else:
        problems += [f"container {c}" for c in containers]
        problems += [f"network {n}" for n in networks]
    problems += leftover_processes(tree)
    for p in problems:
        print("left behind:", p)
    print(f"{len(problems)} left behind")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
