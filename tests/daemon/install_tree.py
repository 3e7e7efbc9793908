#!/usr/bin/python3
"""Builds an installation at the appliance's fixed paths, for tests that run
the real programs inside the root sandbox (tests/sandbox/run-in-sandbox.sh).

It writes only under /opt/zorv, /etc/opt/zorv, /var/opt/zorv and /var/log,
and refuses to write at all unless the first three are private tmpfs
mounts: it never builds a tree on the machine itself.

The tree: the install directories; the package-id record of a product code
and build number in the configuration directory's "info/pkgid"; the built
trov_daemon in the sbin directory (an empty file until it exists; its path
keys the discovery block) and trov_syscon in the sbin directory, and
trov_scache in the library directory; fake
agents as "trov_<name>" in the library directory; other built programs
(such as the on-access test agent trov_fac) in the library directory; for
products offering on-access scanning an empty "trov_sci" there, the helper
program whose owner the daemon checks at start; the product's module
files (or a dummy ".dat") in the module directory; the log directory.

As a module: build_tree(build_dir, product="TROV", build=1, ...) -> Tree;
clear() empties the paths again.
As a command: install_tree.py --build-dir DIR [--product TROVA] [--build N]
[--agent NAME]... [--program NAME]... [--no-pkgid] [--no-daemon] [--no-modules] [--modules-tar];
it prints the tree's paths as JSON."""

import argparse
import json
import os
import shutil
import struct
import tarfile
import time

BIN = "/opt/zorv/trov/bin"
LIB = "/opt/zorv/trov/lib"
SBIN = "/opt/zorv/trov/sbin"
MODULES = "/var/opt/zorv/trov/lib"
CACHE = "/var/opt/zorv/trov/cache"
DUMPS = "/var/opt/zorv/trov/dumps"
CONFIG = "/etc/opt/zorv/trov"
INFO = CONFIG + "/info"
LOGS = "/var/log/trov"
LOCALE = "/opt/zorv/trov/locale"
SHARE = "/opt/zorv/trov/share"
GUI = "/opt/zorv/trov/lib/gui"
DIRECTORIES = (BIN, LIB, SBIN, MODULES, CACHE, DUMPS, CONFIG, INFO, LOGS, LOCALE, SHARE, GUI)

DAEMON = SBIN + "/trov_daemon"
PRIVATE_ROOTS = ("/opt/zorv", "/etc/opt/zorv", "/var/opt/zorv")

PKGID_MAGIC = b"ZPKGID1\0"
PKGID_FORMAT_VERSION = 0x10205
DUMMY_MODULE = "dummy.dat"
# Test products whose install type offers on-access scanning.
ONACCESS_PRODUCTS = ("TROVX",)


class NotPrivate(RuntimeError):
    """The fixed paths are not the sandbox's own tmpfs mounts."""


class Tree:
    """Where the parts of a built tree are."""

    def __init__(self, product, build):
        self.product = product
        self.build = build
        self.daemon = DAEMON
        self.scache = LIB + "/trov_scache"
        self.syscon = SBIN + "/trov_syscon"
        self.pkgid = INFO + "/pkgid"
        self.lib = LIB
        self.modules = MODULES
        self.share = SHARE
        self.logs = LOGS
        self.config = CONFIG
        self.agents = {}

    def as_dict(self):
        return dict(vars(self))


def check_private(mountinfo="/proc/self/mountinfo"):
    """Raises NotPrivate unless each of PRIVATE_ROOTS is a tmpfs mount point
    that shares no propagation group with another namespace."""
    mounts = {}
    with open(mountinfo) as f:
        for line in f:
            fields = line.split()
            separator = fields.index("-")
            # The last mount at a point is the visible one.
            mounts[fields[4]] = (fields[6:separator], fields[separator + 1])
    for root in PRIVATE_ROOTS:
        if root not in mounts:
            raise NotPrivate("%s is not a mount point" % root)
        optional, fstype = mounts[root]
        if fstype != "tmpfs":
            raise NotPrivate("%s is %s, not tmpfs" % (root, fstype))
        if any(tag.startswith(("shared:", "master:")) for tag in optional):
            raise NotPrivate("%s propagates to other namespaces" % root)


def clear():
    """Empties the fixed paths for the next tree."""
    check_private()
    for root in PRIVATE_ROOTS + (LOGS,):
        if not os.path.isdir(root):
            continue
        for name in os.listdir(root):
            path = os.path.join(root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


def pkgid_record(code, build):
    """The 256-byte package-id record of a product code and build number."""
    record = PKGID_MAGIC
    record += struct.pack("<32s", code.encode())[:31] + b"\0"
    record += os.urandom(8)
    record += struct.pack("<QIIII", int(time.time()), 0, 0, PKGID_FORMAT_VERSION, build)
    record += struct.pack("<64sI64sI", b"", 0, b"", 0)
    record += bytes(48)
    assert len(record) == 256
    return record


def find_program(build_dir, name):
    """The built program called name in build_dir, or None."""
    for top, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        if name in files:
            path = os.path.join(top, name)
            if os.access(path, os.X_OK):
                return path
    return None


def copy_program(source, target):
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)


def module_files(build_dir):
    """The product's module files in the build tree (the signed images and
    the libraries beside them), or [] when the build made none."""
    directory = os.path.join(build_dir, "modules")
    if not os.path.isdir(directory):
        return []
    names = sorted(os.listdir(directory))
    if not any(n.endswith(".dat") for n in names):
        return []
    return [os.path.join(directory, n) for n in names
            if n.endswith((".dat", ".so")) and os.path.isfile(os.path.join(directory, n))]


def build_tree(build_dir, product="TROV", build=1, agents=(), pkgid=True, daemon=True,
               modules=True, modules_tar=False, fake_agent=None, programs=()):
    """Builds the tree; returns a Tree. agents are names installed as
    "trov_<name>" copies of the fake agent (fake_agent: its path, found in
    build_dir when not given). Without modules the module directory stays
    empty; modules_tar also packs the module files into the share
    directory's "modules.tar". programs are built programs copied into the
    library directory under their own names."""
    check_private()
    tree = Tree(product, build)
    for directory in DIRECTORIES:
        os.makedirs(directory, mode=0o755, exist_ok=True)
    if pkgid:
        with open(tree.pkgid, "wb") as f:
            f.write(pkgid_record(product, build))
    if daemon:
        built = find_program(build_dir, "trov_daemon")
        if built:
            copy_program(built, tree.daemon)
        else:
            open(tree.daemon, "wb").close()
            os.chmod(tree.daemon, 0o755)
    scache = find_program(build_dir, "trov_scache")
    if scache:
        copy_program(scache, tree.scache)
    syscon = find_program(build_dir, "trov_syscon")
    if syscon:
        copy_program(syscon, tree.syscon)
    if agents:
        fake_agent = fake_agent or find_program(build_dir, "fake_agent")
        if not fake_agent:
            raise FileNotFoundError("fake_agent is not built in %s" % build_dir)
        for name in agents:
            tree.agents[name] = "%s/trov_%s" % (LIB, name)
            copy_program(fake_agent, tree.agents[name])
    if product in ONACCESS_PRODUCTS:
        helper = os.path.join(LIB, "trov_sci")
        open(helper, "wb").close()
        os.chmod(helper, 0o755)
    for name in programs:
        built = find_program(build_dir, name)
        if not built:
            raise FileNotFoundError("%s is not built in %s" % (name, build_dir))
        copy_program(built, os.path.join(LIB, name))
    sources = module_files(build_dir)
    staged = []
    if modules or modules_tar:
        if sources:
            staged = sources
        else:
            dummy = os.path.join(CACHE, DUMMY_MODULE)
            with open(dummy, "wb") as f:
                f.write(b"a module file stand-in\n")
            staged = [dummy]
    if modules:
        for source in staged:
            shutil.copy(source, os.path.join(MODULES, os.path.basename(source)))
    if modules_tar:
        with tarfile.open(os.path.join(SHARE, "modules.tar"), "w") as tar:
            for source in staged:
                tar.add(source, arcname=os.path.basename(source))
    if os.path.join(CACHE, DUMMY_MODULE) in staged:
        os.unlink(os.path.join(CACHE, DUMMY_MODULE))
    return tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the CMake build tree")
    parser.add_argument("--product", default="TROV", help="product code of the package-id record")
    parser.add_argument("--build", type=int, default=1, help="build number")
    parser.add_argument("--agent", action="append", default=[], help="a fake agent's name")
    parser.add_argument("--program", action="append", default=[],
                        help="a built program to put into the library directory")
    parser.add_argument("--no-pkgid", action="store_true", help="write no package-id record")
    parser.add_argument("--no-daemon", action="store_true", help="install no trov_daemon")
    parser.add_argument("--no-modules", action="store_true", help="leave the module directory empty")
    parser.add_argument("--modules-tar", action="store_true", help='add the share directory\'s "modules.tar"')
    args = parser.parse_args()
    try:
        tree = build_tree(args.build_dir, args.product, args.build, args.agent,
                          pkgid=not args.no_pkgid, daemon=not args.no_daemon,
                          modules=not args.no_modules, modules_tar=args.modules_tar,
                          programs=args.program)
    except NotPrivate as e:
        raise SystemExit("install_tree: refusing to write: %s" % e)
    print(json.dumps(tree.as_dict(), indent=1, sort_keys=True))


if __name__ == "__main__":
    main()
