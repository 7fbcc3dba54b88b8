"""The machine description, checked against figures read independently here."""
import functools
import hashlib
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys

import pytest

import hook_modules
import quorvel_utils as q
import sanitizer

hooks = hook_modules.optional("_quorvel_testhooks")
needs_hooks = pytest.mark.skipif(hooks is None, reason="test hooks module not built")

KEYS = ["machine_name", "machine_os", "machine_os_version", "machine_os_arch", "machine_ip", "machine_mac",
        "cpu_count", "cpu_brand", "total_memory", "machine_fingerprint"]
CHILD = pathlib.Path(__file__).parent / "fixtures" / "machine_info_child.py"
ALL_DEFAULTS_TEXT = "unknown-00:00:00:00:00:00-unknown-0-x86_64-unknown"


def fingerprint_of(info):
    text = "-".join([info["machine_name"], info["machine_mac"], info["cpu_brand"], str(info["total_memory"]),
                     info["machine_os_arch"], info["machine_os"]])
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "big")


def lines_of(path):
    try:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return None
    return [line[:-1] if line.endswith("\r") else line for line in text.split("\n")]


def release_value(prefix, fallback_prefix):
    for path, p in (("/etc/os-release", prefix), ("/etc/lsb-release", fallback_prefix)):
        for line in lines_of(path) or []:
            if line.startswith(p):
                return line[len(p):].replace('"', "")
    return "unknown"


@pytest.fixture(scope="module")
def info():
    return q.get_machine_info()


def test_keys_types_and_fixed_values(info):
    assert list(info) == KEYS
    for key in KEYS:
        expected = int if key in ("cpu_count", "total_memory", "machine_fingerprint") else str
        assert type(info[key]) is expected, key
    assert info["machine_os_arch"] == "x86_64"
    assert 0 <= info["machine_fingerprint"] < 2**64
    assert q.get_machine_info() is not q.get_machine_info()


def test_host_name_and_os_release(info):
    assert info["machine_name"] == socket.gethostname()
    assert info["machine_os"] == release_value("NAME=", "DISTRIB_ID=")
    assert info["machine_os_version"] == release_value("VERSION_ID=", "DISTRIB_RELEASE=")


def test_processor_and_memory_figures(info):
    stat = lines_of("/proc/stat") or []
    count = sum(1 for line in stat if re.match(r"cpu\d", line))
    assert info["cpu_count"] == count
    brands = [line.split(":", 1)[1].strip() for line in lines_of("/proc/cpuinfo") or []
              if line.startswith("model name") and ":" in line]
    assert info["cpu_brand"] == ((brands[0] if brands else "") if count else "unknown")
    meminfo = [line for line in lines_of("/proc/meminfo") or [] if line.startswith("MemTotal:")]
    assert info["total_memory"] == (int(meminfo[0].split()[1]) * 1024 if meminfo else 0)


def test_local_address_is_the_route_source(info):
    # Connecting a datagram socket sends nothing; it only picks the route's source.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.0", 9))
        except OSError:
            pytest.skip("no route towards the documentation address here")
        assert info["machine_ip"] == s.getsockname()[0]


def test_link_layer_address_is_the_first_non_zero_one(info):
    net = pathlib.Path("/sys/class/net")
    if not net.is_dir():
        pytest.skip("no /sys/class/net")
    interfaces = []
    for d in net.iterdir():
        try:
            index = int((d / "ifindex").read_text())
            raw = bytes.fromhex((d / "address").read_text().strip().replace(":", ""))
        except (OSError, ValueError):
            continue
        interfaces.append((index, (raw + bytes(6))[:6]))
    macs = [mac for _, mac in sorted(interfaces) if any(mac)]
    expected = ":".join(f"{b:02X}" for b in macs[0]) if macs else "00:00:00:00:00:00"
    assert info["machine_mac"] == expected


def test_fingerprint_is_recomputed_from_the_returned_fields(info):
    assert info["machine_fingerprint"] == fingerprint_of(info)


@needs_hooks
def test_all_defaults_fingerprint_and_high_fingerprints():
    digest = hashlib.sha256(ALL_DEFAULTS_TEXT.encode()).digest()
    assert hooks.machine_fingerprint({}) == int.from_bytes(digest[:8], "big")
    # A digest whose first byte is 0x80 or more stays a positive integer.
    name = next(n for n in (f"host{i}" for i in range(1000))
                if hashlib.sha256(ALL_DEFAULTS_TEXT.replace("unknown", n, 1).encode()).digest()[0] >= 0x80)
    high = hooks.machine_fingerprint({"machine_name": name})
    assert high >= 2**63
    assert high == fingerprint_of(dict(machine_name=name, machine_mac="00:00:00:00:00:00", cpu_brand="unknown",
                                       total_memory=0, machine_os_arch="x86_64", machine_os="unknown"))


@needs_hooks
def test_native_json_matches_the_converted_dict():
    assert hooks.machine_info_json() == hooks.py_to_json(q.get_machine_info())


# ---------------------------------------------------------------------------
# In fresh network, host-name and mount namespaces, where the machine allows them.

@functools.lru_cache(maxsize=None)
def namespaces_available():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    try:
        return subprocess.run(["unshare", "--net", "--uts", "--mount", "true"], capture_output=True,
                              timeout=20).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def run_in_namespaces(steps):
    if not namespaces_available():
        pytest.skip("network, host-name and mount namespaces are not available")
    module_dir = os.path.dirname(q.__file__)
    path = os.pathsep.join(p for p in (module_dir, os.environ.get("PYTHONPATH")) if p)
    proc = subprocess.run(["unshare", "--net", "--uts", "--mount", sys.executable, str(CHILD), json.dumps(steps)],
                          capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=path))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


OS_RELEASE_CASES = {
    "quoted": ({"/etc/os-release": 'PRETTY_NAME="Pretty 1"\r\nNAME="Quo\'ted \\"OS\\""\r\nVERSION_ID="1.2"\r\n'},
               ("Quo'ted \\OS\\", "1.2")),
    "lsb only": ({"/etc/lsb-release": "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"}, ("Ubuntu", "22.04")),
    "each on its own": ({"/etc/os-release": "ID=arch\n NAME=Indented\nNAME=Arch\nPRETTY_NAME=\"Arch\"",
                         "/etc/lsb-release": "DISTRIB_ID=Other\nDISTRIB_RELEASE=rolling"}, ("Arch", "rolling")),
    "neither": ({}, ("unknown", "unknown")),
}


@sanitizer.cannot_run("the child mounts a tmpfs over /proc, where the sanitizer runtime preloaded into every process "
                      "reads its options: the child's next mount finds none, so checks for leaks at exit, and "
                      "LeakSanitizer fails there without /proc")
def test_release_files_host_names_and_every_default():
    steps = [["run", ["mount", "-t", "tmpfs", "none", "/proc"]],
             ["run", ["mount", "-t", "tmpfs", "none", "/etc"]],
             ["hostname", ("h" * 63 + "z").encode().hex()]]
    for label, (files, _) in OS_RELEASE_CASES.items():
        steps += [["remove", ["/etc/os-release", "/etc/lsb-release"]], ["write", files], ["collect", label]]
    steps += [["remove", ["/etc/os-release", "/etc/lsb-release"]], ["hostname", "fffe"], ["collect", "defaults"]]
    results = run_in_namespaces(steps)

    for label, (_, expected) in OS_RELEASE_CASES.items():
        got = results[label]
        assert (got["machine_os"], got["machine_os_version"]) == expected, label
        # The longest host name the kernel allows is read whole.
        assert got["machine_name"] == "h" * 63 + "z"
    defaults = results["defaults"]
    digest = hashlib.sha256(ALL_DEFAULTS_TEXT.encode()).digest()
    assert defaults == {
        "machine_name": "unknown", "machine_os": "unknown", "machine_os_version": "unknown",
        "machine_os_arch": "x86_64", "machine_ip": "127.0.0.1", "machine_mac": "00:00:00:00:00:00",
        "cpu_count": 0, "cpu_brand": "unknown", "total_memory": 0,
        "machine_fingerprint": int.from_bytes(digest[:8], "big")}
    assert list(defaults) == KEYS


@sanitizer.cannot_run("the sanitizer runtime is preloaded into the child's ip commands too, and AddressSanitizer "
                      "stops `ip route get` on iproute2's own fault (strncpy-param-overlap in print_route)")
def test_route_source_address_fallback_and_link_layer_address():
    if not shutil.which("ip"):
        pytest.skip("no ip command")
    ip = shutil.which("ip")
    steps = [
        ["collect", "bare"],
        ["run", [ip, "link", "set", "lo", "up"]],
        ["collect", "loopback"],
        ["run", [ip, "link", "add", "v0", "address", "02:00:00:00:00:01", "type", "veth",
                 "peer", "name", "v1", "address", "02:00:00:00:00:02"]],
        ["run", [ip, "link", "set", "v0", "up"]],
        ["run", [ip, "link", "set", "v1", "up"]],
        ["run", [ip, "addr", "add", "169.254.7.7/16", "dev", "v0", "scope", "link"]],
        ["run", [ip, "addr", "add", "10.9.9.9/24", "dev", "v0"]],
        ["run", [ip, "addr", "add", "10.1.2.3/24", "dev", "v0"]],
        ["capture", ["links", [ip, "-o", "link", "show"]]],
        ["capture", ["addresses", [ip, "-o", "-4", "addr", "show"]]],
        ["collect", "unrouted"],
        ["run", [ip, "route", "add", "192.0.2.0/24", "dev", "v0", "src", "10.1.2.3"]],
        ["capture", ["route", [ip, "-o", "-4", "route", "get", "192.0.2.0"]]],
        ["collect", "routed"],
    ]
    r = run_in_namespaces(steps)

    for label in ("bare", "loopback"):
        assert (r[label]["machine_ip"], r[label]["machine_mac"]) == ("127.0.0.1", "00:00:00:00:00:00"), label

    macs = [m.upper() for m in re.findall(r"link/ether ([0-9a-f:]{17})", r["links"]) if m != "00:00:00:00:00:00"]
    assert macs[0] in ("02:00:00:00:00:01", "02:00:00:00:00:02")
    global_addresses = re.findall(r"inet (\S+)/\d+ .*?scope global", r["addresses"])
    route_source = re.search(r" src (\S+)", r["route"]).group(1)
    # The route's source differs from the first global address, so each path shows.
    assert (global_addresses[0], route_source) == ("10.9.9.9", "10.1.2.3")
    assert (r["unrouted"]["machine_ip"], r["unrouted"]["machine_mac"]) == (global_addresses[0], macs[0])
    assert (r["routed"]["machine_ip"], r["routed"]["machine_mac"]) == (route_source, macs[0])
