"""What the Python tests that run real servers share: a network namespace
of their own (port 6400 and the rest are shared on the machine), and the
Debian programs they drive."""
import os
import subprocess
import sys

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def enter_namespace(probe, what):
    """Runs the calling script again inside a new network namespace, its
    loopback up. `probe` is a shell command that must succeed in one (else
    the test is skipped, saying so); `what` names what was then not tried."""
    if os.environ.get("FRAMELOAD_IN_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    tried = subprocess.run(["unshare", "--net", "sh", "-c", probe], capture_output=True, text=True)
    if tried.returncode != 0:
        print("SKIPPED: cannot make network namespaces here (%s: %s); %s was not tried"
              % (probe, tried.stderr.strip() or "failed", what))
        sys.exit(SKIP)
    env = dict(os.environ, FRAMELOAD_IN_NETNS="1")
    sys.exit(subprocess.run(["unshare", "--net", sys.executable] + sys.argv, env=env).returncode)


def program(name):
    """The path of a Debian program the test needs; exits saying so when missing."""
    for folder in ("/usr/bin", "/usr/sbin"):
        if os.access(os.path.join(folder, name), os.X_OK):
            return os.path.join(folder, name)
    sys.exit("%s is not installed: scripts/deps test installs it" % name)
