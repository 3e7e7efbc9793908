#!/usr/bin/python3
"""Writes the test update tree: a module directory and an update server's
directory whose update.ver describes signed package chains for it.

  make_update_tree.py --out DIR --loader IMAGE --new-loader IMAGE
      --updpack UPDPACK --signer SIGNER --update-key PREFIX --root PREFIX
      --name USER_ID [--python PYTHON]

DIR/modules: the build's signed loader image (zm000_64.dat) and stand-in
module files: engine 64-bit build 100, archives 64-bit build 50, cleaner
32-bit build 7.

DIR/server: update.ver and its packages, all of group "veltra" unless said:
  ENGINE640 .. ENGINE649   an engine chain: level 0 builds 100 from nothing,
                           level n builds 100 + 10n on 100 + 10(n - 1)
  ARCHIVES640              archives build 60, a full package
  CONTINUOUS_ARCHIVES641/2 two packages 50 -> 60 of different sizes, the
                           second the smaller
  CONTINUOUS_ENGINE641     engine 95 -> 190, a base no one has installed
  CLEANER0                 cleaner build 8, signed by a key no root certifies
  ADVHEUR640               advheur build 3, group "beta"
  LOADER640                loader64 build 2: a second signed loader image
DIR/republished/engine649.zup: ENGINE649 made again with its body in capitals, as
a publisher replacing a package: the same name, build and header, other bytes.
DIR/keys holds the untrusted key pair. Every package's header names its
type, build, level, base, platform and filename like its section."""

import argparse
import os
import shutil
import subprocess
import sys
import time

GROUP = "veltra"


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


class Tree:
    def __init__(self, args):
        self.args = args
        self.modules = os.path.join(args.out, "modules")
        self.server = os.path.join(args.out, "server")
        self.keys = os.path.join(args.out, "keys")
        self.republished = os.path.join(args.out, "republished")
        self.sections = []

    def module_file(self, path, type_name, version, build, base=0, x64=True, body_size=64,
                    body=None):
        body = "%s %d" % (type_name, build) if body is None else body
        command = [self.args.python, "-B", self.args.updpack, "module-file", "--out", path,
                   "--type", type_name, "--version", version, "--build", str(build),
                   "--base", str(base), "--body", body, "--body-size", str(body_size)]
        run(command + (["--x64"] if x64 else []))

    def package(self, section, payload, fields, signer=None, out_dir=None):
        """Packs payload as server/<section>.zup and describes it in update.ver;
        with out_dir, packs it there and leaves update.ver as it is."""
        name = section.lower() + ".zup"
        out = os.path.join(out_dir or self.server, name)
        signer = signer or (self.args.update_key, self.args.root)
        command = [self.args.python, "-B", self.args.updpack, "--python", self.args.python,
                   "--payload", payload, "--out", out, "--signer", signer[0], "--root",
                   signer[1], "--name", self.args.name]
        for key, value in fields:
            command += ["--set", "%s=%s" % (key, value)]
        run(command)
        os.remove(payload)
        if out_dir:
            return out
        self.describe(section, fields, out)
        return out

    def describe(self, section, fields, out):
        """Lists the package at out in update.ver under section."""
        self.sections.append((section, fields + [("file", os.path.basename(out)),
                                                 ("size", str(os.path.getsize(out)))]))

    def module_package(self, section, type_name, version, build, level, base, filename,
                       x64=True, body_size=64, group=GROUP, signer=None, body=None,
                       out_dir=None):
        payload = os.path.join(self.server, section.lower() + ".payload")
        self.module_file(payload, type_name.removesuffix("64"), version, build,
                         base if level > 0 else 0, x64, body_size, body)
        fields = [("name", section), ("category", "module"), ("type", type_name),
                  ("version", version), ("build", str(build)), ("level", str(level)),
                  ("base", str(base)), ("platform", "x64" if x64 else "x86"),
                  ("filename", filename), ("buildregname", type_name.upper() + "Build"),
                  ("group", group)]
        out = self.package(section, payload, fields, signer, out_dir)
        return out, fields

    def write_ver(self):
        lines = []
        for section, fields in self.sections:
            lines.append("[%s]" % section)
            lines += ["%s=%s" % pair for pair in fields]
            lines.append("")
        with open(os.path.join(self.server, "update.ver"), "w") as f:
            f.write("\n".join(lines))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--out", "--loader", "--new-loader", "--updpack", "--signer", "--update-key",
                 "--root", "--name"):
        p.add_argument(name, required=True)
    p.add_argument("--python", default=sys.executable)
    args = p.parse_args()

    shutil.rmtree(args.out, ignore_errors=True)
    tree = Tree(args)
    for folder in (tree.modules, tree.server, tree.keys, tree.republished):
        os.makedirs(folder)
    os.chmod(tree.keys, 0o700)

    shutil.copyfile(args.loader, os.path.join(tree.modules, "zm000_64.dat"))
    tree.module_file(os.path.join(tree.modules, "zm001_64.dat"), "engine", "5.0.0.100", 100)
    tree.module_file(os.path.join(tree.modules, "zm002_64.dat"), "archives", "1.0.0.50", 50)
    tree.module_file(os.path.join(tree.modules, "zm003_32.dat"), "cleaner", "1.0.0.7", 7,
                     x64=False)

    for level in range(9):
        build = 100 + 10 * level
        tree.module_package("ENGINE64%d" % level, "engine64", "5.0.0.%d" % build, build, level,
                            build - 10 if level else 0, "zm001_64.dat")
    # The republished copy has the served package's size. A signature's
    # length follows its value and its time, so both are made again, a
    # second apart, until they match.
    for attempt in range(20):
        if attempt:
            time.sleep(1)
        served, fields = tree.module_package("ENGINE649", "engine64", "5.0.0.190", 190, 9, 180,
                                             "zm001_64.dat", out_dir=tree.server)
        replaced, _ = tree.module_package("ENGINE649", "engine64", "5.0.0.190", 190, 9, 180,
                                          "zm001_64.dat", body="ENGINE 190",
                                          out_dir=tree.republished)
        if os.path.getsize(served) == os.path.getsize(replaced):
            break
    else:
        sys.exit("no republished ENGINE649 of the served package's size")
    tree.describe("ENGINE649", fields, served)
    tree.module_package("ARCHIVES640", "archives64", "1.0.0.60", 60, 0, 0, "zm002_64.dat")
    for index, body_size in ((1, 4000), (2, 100)):
        tree.module_package("CONTINUOUS_ARCHIVES64%d" % index, "archives64", "1.0.0.60", 60, 1,
                            50, "zm002_64.dat", body_size=body_size)
    tree.module_package("CONTINUOUS_ENGINE641", "engine64", "5.0.0.190", 190, 1, 95,
                        "zm001_64.dat")
    untrusted = os.path.join(tree.keys, "untrusted")
    run([args.python, "-B", args.signer, "genkey", "--bits", "1024", "--out", untrusted])
    tree.module_package("CLEANER0", "cleaner", "1.0.0.8", 8, 0, 0, "zm003_32.dat", x64=False,
                        signer=(untrusted, untrusted))
    tree.module_package("ADVHEUR640", "advheur64", "1.0.0.3", 3, 0, 0, "zm004_64.dat",
                        group="beta")

    loader_payload = os.path.join(tree.server, "loader640.payload")
    shutil.copyfile(args.new_loader, loader_payload)
    tree.package("LOADER640", loader_payload,
                 [("name", "LOADER640"), ("category", "module"), ("type", "loader64"),
                  ("version", "1.0.0.2"), ("build", "2"), ("level", "0"), ("base", "0"),
                  ("platform", "x64"), ("filename", "zm000_64.dat"),
                  ("buildregname", "LOADER64Build"), ("group", GROUP)])
    tree.write_ver()
    return 0


if __name__ == "__main__":
    sys.exit(main())
