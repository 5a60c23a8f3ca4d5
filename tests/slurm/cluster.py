#!/usr/bin/python3
"""A one-node Slurm cluster on loopback, for the workflow's Slurm test and its benchmark.

  cluster.py start STATE [--lifetime SECONDS] [--cpus N] [--job-log]
  cluster.py stop STATE

start makes a folder of its own under the temporary folder (not in STATE, which may lie in a
home that other users cannot enter: jobs of another user must reach the munge socket and
slurm.conf), with a new munge key, a generated slurm.conf (ports that the system picks, state and
spool folders inside it, proctrack/linuxproc, task/none, the node's real CPUs and memory from
`slurmd -C`, or --cpus of them) and the logs. It starts munged, slurmctld and slurmd in the
foreground as children of one supervisor process, and returns once `sinfo` shows the node idle.
STATE then holds:

  env      SLURM_CONF=... and MUNGE_SOCKET=..., for the clients (sbatch, squeue, ...)
  cluster  the cluster's folder
  pid      the supervisor's process id
  skip     instead of the above, when the daemons cannot start on this machine: why (status
           0, so that the tests that need the cluster say so and are skipped)

stop (or SIGTERM to the supervisor, or its --lifetime running out, so that nothing outlives a
test run whose cleanup never came) cancels every job of the cluster, stops the daemons by their
process ids (slurmd, slurmctld, then any job step daemon still running from the cluster's spool
folder, then munged), copies the logs to STATE/logs and removes the cluster's folder. With
--job-log, Slurm records each job that ends (jobcomp/filetxt: its submit, start and end times)
in the cluster's log/jobs.txt. The daemons also get the kernel's parent-death signal, should
the supervisor itself be killed. Where Slurm cannot start (not in CI, CI=true, where that is a
failure), STATE gets "skip" instead, saying why.
"""
import argparse
import ctypes
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("munge", "unmunge", "sinfo", "squeue", "scancel", "sbatch", "scontrol")
START_SECONDS = 60  # for the node to show idle
KILL_WAIT = 5  # Slurm's own wait between a job's SIGTERM and its SIGKILL


def fail(message):
    sys.exit("cluster.py: " + message)


def find(program):
    for folder in ("/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        path = os.path.join(folder, program)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(program)


def alive(pid):
    """A zombie counts as gone: it only waits for its parent."""
    try:
        with open(f"/proc/{pid}/status") as f:
            state = re.search(r"^State:\s+(\S)", f.read(), re.M)
        return state is not None and state.group(1) != "Z"
    except OSError:
        return False


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def free_ports(count):
    """Ports that the system picks: bound to port 0 and released. slurmctld and slurmd take
    their ports from slurm.conf only, so the short race with another program is handled by
    starting again on new ports."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def node_hardware():
    """What slurmd finds on this machine: CPUs, Boards, ..., RealMemory."""
    out = subprocess.run([find("slurmd"), "-C"], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    line = next((l for l in out.splitlines() if l.startswith("NodeName=")), None)
    if line is None:
        raise RuntimeError("slurmd -C printed no node line: " + out.strip())
    fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
    return {k: fields[k] for k in ("CPUs", "Boards", "SocketsPerBoard", "CoresPerSocket",
                                   "ThreadsPerCore", "RealMemory")}


def slurm_conf(folder, user, ctld_port, node_port, hardware, cpus, job_log):
    host = socket.gethostname().split(".")[0]
    if cpus:
        # Fewer CPUs than the machine has: slurmd must take the configured ones as they are.
        node = f"CPUs={cpus} Boards=1 SocketsPerBoard=1 CoresPerSocket={cpus} ThreadsPerCore=1"
        overrides = "SlurmdParameters=config_overrides\n"
    else:
        node = " ".join(f"{k}={hardware[k]}" for k in ("CPUs", "Boards", "SocketsPerBoard",
                                                      "CoresPerSocket", "ThreadsPerCore"))
        overrides = ""
    return f"""# Made by tests/slurm/cluster.py for one test run.
ClusterName=bgzftools
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={node_port}
SlurmUser={user}
SlurmdUser={user}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={folder}/munge/socket
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/run/slurmctld.pid
SlurmdPidFile={folder}/run/slurmd.pid
SlurmctldLogFile={folder}/log/slurmctld.log
SlurmdLogFile={folder}/log/slurmd.log
PlugStackConfig={folder}/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType={"jobcomp/filetxt" if job_log else "jobcomp/none"}
JobCompLoc={folder}/log/jobs.txt
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
KillWait={KILL_WAIT}
InactiveLimit=0
DefMemPerCPU={int(hardware["RealMemory"]) // int(cpus or hardware["CPUs"])}
{overrides}NodeName={host} NodeAddr=127.0.0.1 {node} RealMemory={hardware["RealMemory"]} State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
"""


class Cluster:
    def __init__(self, folder, cpus, job_log):
        self.folder = folder
        self.cpus = cpus
        self.job_log = job_log
        self.conf = os.path.join(folder, "slurm.conf")
        self.socket = os.path.join(folder, "munge", "socket")
        self.children = {}  # pid -> name
        self.env = dict(os.environ, SLURM_CONF=self.conf, MUNGE_SOCKET=self.socket)
        for name in ("SLURM_CLUSTERS", "SLURM_PARTITION", "SBATCH_PARTITION", "SLURM_ACCOUNT"):
            self.env.pop(name, None)

    def spawn(self, name, argv):
        parent = os.getpid()
        log = os.open(os.path.join(self.folder, "log", name + ".out"),
                      os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        pid = os.fork()
        if pid == 0:
            try:
                # PR_SET_PDEATHSIG: SIGTERM when the supervisor goes, however it goes.
                ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)
                if os.getppid() != parent:
                    os._exit(1)
                signal.signal(signal.SIGPIPE, signal.SIG_DFL)
                os.dup2(os.open(os.devnull, os.O_RDONLY), 0)
                os.dup2(log, 1)
                os.dup2(log, 2)
                os.closerange(3, 1 << 16)
                os.execve(argv[0], argv, self.env)
            except BaseException as e:  # noqa: BLE001 - the child never returns into our code
                os.write(2, f"cannot start {argv[0]}: {e}\n".encode())
            os._exit(127)
        os.close(log)
        self.children[pid] = name
        return pid

    def exited(self):
        """The name and status of a child that has exited, or None."""
        for pid, name in list(self.children.items()):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                del self.children[pid]
                return name, os.waitstatus_to_exitcode(status)
        return None

    def client(self, *argv, timeout=20):
        return subprocess.run([find(argv[0]), *argv[1:]], env=self.env, capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def wait_for(self, what, check, seconds=START_SECONDS):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            gone = self.exited()
            if gone:
                raise RuntimeError(f"{gone[0]} exited at start (status {gone[1]}): "
                                   + self.log_tail(gone[0]))
            try:
                if check():
                    return
            except (OSError, subprocess.SubprocessError):
                pass
            time.sleep(0.1)
        raise RuntimeError(f"{what} within {seconds} s")

    def log_tail(self, name, lines=15):
        text = ""
        for path in (os.path.join(self.folder, "log", name + ".out"),
                     os.path.join(self.folder, "log", name + ".log")):
            try:
                with open(path, errors="replace") as f:
                    text += "".join(f.readlines()[-lines:])
            except OSError:
                pass
        return text.strip() or "(no log)"

    def start_munge(self):
        munge = os.path.join(self.folder, "munge")
        os.mkdir(munge, 0o755)
        key = os.path.join(munge, "munge.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        os.write(fd, os.urandom(1024))
        os.close(fd)
        self.spawn("munged", [find("munged"), "--foreground", f"--socket={self.socket}",
                              f"--key-file={key}", f"--pid-file={munge}/munged.pid",
                              f"--log-file={munge}/munged.log", f"--seed-file={munge}/seed"])

        def answers():
            cred = self.client("munge", "-n", "-S", self.socket)
            return cred.returncode == 0 and subprocess.run(
                [find("unmunge"), "-S", self.socket], input=cred.stdout, text=True,
                capture_output=True, timeout=10).returncode == 0
        self.wait_for("munged did not answer", answers)

    def start_slurm(self, hardware, user):
        for folder in ("state", "spool", "run"):
            os.mkdir(os.path.join(self.folder, folder), 0o755)
        open(os.path.join(self.folder, "plugstack.conf"), "w").close()
        for attempt in range(3):
            ctld_port, node_port = free_ports(2)
            with open(self.conf, "w") as f:
                f.write(slurm_conf(self.folder, user, ctld_port, node_port, hardware, self.cpus,
                                   self.job_log))
            ctld = self.spawn("slurmctld", [find("slurmctld"), "-D", "-f", self.conf])
            node = self.spawn("slurmd", [find("slurmd"), "-D", "-f", self.conf])

            def idle():
                out = self.client("sinfo", "-h", "-N", "-o", "%T").stdout.split()
                return out == ["idle"]
            try:
                self.wait_for("the node did not show idle in sinfo", idle)
                return
            except RuntimeError as e:
                bound = "Address already in use" in self.log_tail("slurmctld", 50) + \
                    self.log_tail("slurmd", 50)
                if not bound or attempt == 2:
                    raise
                print(f"cluster.py: a port was taken ({e}); starting again", file=sys.stderr)
                self.stop_pids([p for p in (node, ctld) if p in self.children])

    def stop_pids(self, pids, grace=10):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        for pid in pids:
            while time.monotonic() < deadline:
                if os.waitpid(pid, os.WNOHANG)[0]:
                    break
                time.sleep(0.05)
            else:
                print(f"cluster.py: {self.children.get(pid)} ({pid}) ignored SIGTERM; killing it",
                      file=sys.stderr)
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            self.children.pop(pid, None)

    def cancel_jobs(self):
        """Cancels every job, and waits (a little longer than Slurm's KillWait) for them to go."""
        try:
            deadline = time.monotonic() + KILL_WAIT + 15
            while time.monotonic() < deadline:
                jobs = self.client("squeue", "-h", "-o", "%i").stdout.split()
                if not jobs:
                    return
                self.client("scancel", "--quiet", *jobs)
                time.sleep(0.2)
        except (OSError, subprocess.SubprocessError):
            pass

    def stop(self):
        self.cancel_jobs()
        order = ("slurmd", "slurmctld")
        for name in order:
            self.stop_pids([p for p, n in self.children.items() if n == name])
        stop_steps(self.folder)
        self.stop_pids(list(self.children))


def stop_steps(folder):
    """Job step daemons (slurmstepd) that slurmd started for this cluster and that outlived it:
    found by the spool folder they keep open, and killed by their ids."""
    spool = os.path.join(folder, "spool")
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not cmdline(entry).startswith("slurmstepd"):
            continue
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
            ours = any(os.readlink(f"/proc/{entry}/fd/{fd}").startswith(spool) for fd in fds) \
                or os.readlink(f"/proc/{entry}/cwd").startswith(spool)
        except OSError:
            continue
        if ours:
            print(f"cluster.py: killing job step daemon {entry} of {folder}", file=sys.stderr)
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass


def supervise(folder, state, lifetime, cpus, job_log):
    """The supervisor: starts the daemons, tells start.sh, waits, stops them."""
    cluster = Cluster(folder, cpus, job_log)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: stop.set())
    status = 0
    try:
        os.mkdir(os.path.join(folder, "log"), 0o755)
        user = pwd.getpwuid(os.getuid()).pw_name
        hardware = node_hardware()
        cluster.start_munge()
        cluster.start_slurm(hardware, user)
        publish(os.path.join(state, "env"),
                f"SLURM_CONF={cluster.conf}\nMUNGE_SOCKET={cluster.socket}\n")
        publish(os.path.join(state, "cluster"), folder + "\n")
        publish(os.path.join(state, "pid"), f"{os.getpid()}\n")
        if not stop.wait(lifetime):
            print(f"cluster.py: lifetime of {lifetime:g} s is over", file=sys.stderr)
    except Exception as e:  # noqa: BLE001 - any failure at start ends the supervisor
        publish(os.path.join(state, "failed"), f"{e}\n")
        status = 1
    finally:
        cluster.stop()
        logs = os.path.join(state, "logs")
        shutil.rmtree(logs, ignore_errors=True)
        shutil.copytree(os.path.join(folder, "log"), logs, dirs_exist_ok=True)
        for name in ("env", "cluster", "pid"):
            try:
                os.unlink(os.path.join(state, name))
            except FileNotFoundError:
                pass
        shutil.rmtree(folder, ignore_errors=True)
    return status


def publish(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def check_programs():
    """A missing package is no reason to skip: setup.sh installs them, and without them the
    tests fail."""
    missing = [p for p in DAEMONS + CLIENTS if not find(p)]
    if missing:
        fail(f"missing: {' '.join(missing)}; run scripts/setup.sh test (as root)")


def start(args):
    state = os.path.abspath(args.state)
    os.makedirs(state, exist_ok=True)
    stop(args)  # a cluster left over by a run whose cleanup never came
    for name in ("skip", "failed"):
        try:
            os.unlink(os.path.join(state, name))
        except FileNotFoundError:
            pass
    check_programs()
    # Short: the munge socket's path must fit a socket address (108 bytes).
    base = os.environ.get("TMPDIR") or "/tmp"
    if len(base) > 40 or not os.path.isdir(base):
        base = "/tmp"
    folder = tempfile.mkdtemp(prefix="bgzftools-slurm.", dir=base)
    os.chmod(folder, 0o755)  # jobs of other users read slurm.conf and reach the munge socket
    log = open(os.path.join(state, "supervisor.log"), "w")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", folder, state,
                             "--lifetime", str(args.lifetime), "--cpus", str(args.cpus or 0),
                             *(["--job-log"] if args.job_log else [])],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    deadline = time.monotonic() + START_SECONDS + 30
    while time.monotonic() < deadline:
        if os.path.exists(os.path.join(state, "pid")):
            with open(os.path.join(state, "env")) as f:
                print(f"Slurm cluster of {folder} (supervisor {proc.pid}):\n{f.read().strip()}")
            return 0
        if proc.poll() is not None:
            why = ""
            try:
                with open(os.path.join(state, "failed")) as f:
                    why = f.read().strip()
            except OSError:
                pass
            with open(os.path.join(state, "supervisor.log")) as f:
                sys.stderr.write(f.read())
            cannot_start(state, why or "the supervisor exited")
            return 0
        time.sleep(0.1)
    proc.terminate()
    proc.wait(timeout=60)
    cannot_start(state, f"it did not start within {START_SECONDS + 30} s")
    return 0


def cannot_start(state, why):
    """Where the daemons cannot start on this machine, the tests that need them are skipped
    and say why; not in CI (CI=true), where they must run."""
    message = f"the Slurm daemons did not start: {why} (logs: {state}/logs)"
    if os.environ.get("CI") == "true":
        fail(message)
    publish(os.path.join(state, "skip"), message + "\n")
    print("cluster.py: " + message)


def stop(args):
    state = os.path.abspath(args.state)
    try:
        with open(os.path.join(state, "pid")) as f:
            pid = int(f.read())
        with open(os.path.join(state, "cluster")) as f:
            folder = f.read().strip()
    except (OSError, ValueError):
        return 0
    # Only when the process is still ours: a stale file may name a process that has since
    # reused the id.
    if alive(pid) and f"cluster.py run {folder} " in cmdline(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + KILL_WAIT + 60
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        if alive(pid):
            print(f"cluster.py: supervisor {pid} did not stop; killing it", file=sys.stderr)
            os.kill(pid, signal.SIGKILL)
    if os.path.isdir(folder):
        stop_steps(folder)
        shutil.rmtree(folder, ignore_errors=True)
    for name in ("env", "cluster", "pid"):
        try:
            os.unlink(os.path.join(state, name))
        except FileNotFoundError:
            pass
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("start", help="start a cluster and return once its node is idle")
    p.add_argument("state", help="folder for env, cluster, pid (or skip), and the logs")
    p.add_argument("--lifetime", type=float, default=1800, help="seconds before it stops itself")
    p.add_argument("--cpus", type=int, default=0, help="CPUs of the node (default: all)")
    p.add_argument("--job-log", action="store_true",
                   help="a line per ended job (submit, start and end times) in logs/jobs.txt")
    p = sub.add_parser("stop", help="stop the cluster of STATE")
    p.add_argument("state")
    p = sub.add_parser("run", help=argparse.SUPPRESS)
    p.add_argument("folder")
    p.add_argument("state")
    p.add_argument("--lifetime", type=float, required=True)
    p.add_argument("--cpus", type=int, default=0)
    p.add_argument("--job-log", action="store_true")
    args = parser.parse_args()
    if args.command == "start":
        return start(args)
    if args.command == "stop":
        return stop(args)
    return supervise(args.folder, args.state, args.lifetime, args.cpus, args.job_log)


if __name__ == "__main__":
    sys.exit(main())
