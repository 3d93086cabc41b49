#!/usr/bin/env python3
"""Makes the Debian package of the launcher and its app from a build folder, with Debian's own
tools: dpkg-shlibdeps for the libraries, dpkg-deb to write the archive.

Usage: make_deb.py <build>/package/deb.json   (written by cmake/DebianPackage.cmake)

The bare launcher is stripped first and the app's pack appended to the stripped copy afterwards:
strip keeps only the ELF image and would drop a pack appended before it. The debug information
goes to <build>/package/debug/.build-id/xx/yyyy.debug, where a debugger finds it by build id (only
the last package's is kept)."""

import email.utils
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

# The browsers the launcher looks for, by their names in Debian's archive (and the vendors' own
# archives), and the opener it falls back to.
RECOMMENDS = "chromium | google-chrome-stable | microsoft-edge-stable | brave-browser | vivaldi-stable, xdg-utils"
SUGGESTS = "zenity"


class Refusal(Exception):
    pass


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


def build_record(app_dir, app_id):
    path = os.path.join(app_dir, "web", "build.json")
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError) as e:
        raise Refusal(f"{path}: {e}")
    if not isinstance(record, dict) or record.get("app") != app_id:
        raise Refusal(f"{path}: \"app\" must be \"{app_id}\"")
    version = record.get("version")
    # Debian's version syntax, without an epoch or revision: the app's version is the package's.
    if not isinstance(version, str) or not re.fullmatch(r"[0-9][A-Za-z0-9.+~]*", version):
        raise Refusal(f"{path}: \"version\" {json.dumps(version)} is not usable as a package version "
                      "(digits first, then letters, digits, \".\", \"+\" or \"~\")")
    return record, path


def build_id(path):
    notes = run(["readelf", "-n", path])
    m = re.search(r"Build ID: ([0-9a-f]{6,})", notes)
    if not m:
        raise Refusal(f"{path} has no build id (link with --build-id)")
    return m.group(1)


def strip_launcher(cfg, work):
    """The stripped bare launcher and the path of its separate debug information."""
    bare, objcopy, strip = cfg["bare"], cfg["objcopy"] or "objcopy", cfg["strip"] or "strip"
    bid = build_id(bare)
    # Only the last package's debug information is kept: one launcher's worth, not one per build.
    tree = os.path.join(cfg["build_dir"], "package", "debug")
    shutil.rmtree(tree, ignore_errors=True)
    debug = os.path.join(tree, ".build-id", bid[:2], bid[2:] + ".debug")
    os.makedirs(os.path.dirname(debug))
    run([objcopy, "--only-keep-debug", bare, debug])
    stripped = os.path.join(work, "stripped")
    # What Debian's packaging helpers do to executables: symbols, .comment and .note go.
    run([strip, "--remove-section=.comment", "--remove-section=.note", "-o", stripped, bare])
    run([objcopy, "--add-gnu-debuglink=" + debug, stripped])
    os.chmod(debug, 0o644)
    return stripped, debug


def depends(binary, work, cache_path):
    """dpkg-shlibdeps' answer for the linked libraries, and libcurl, which is loaded at run time.
    Both depend only on the libraries the binary needs, the symbols it takes from them and the
    packages installed, so the answer is kept for the next package from the same build folder."""
    dynamic = run(["objdump", "-p", "-T", binary])
    imports = sorted(line for line in dynamic.splitlines() if "NEEDED" in line or "*UND*" in line)
    status = os.stat("/var/lib/dpkg/status")
    key = hashlib.sha256("\n".join(imports + [str(status.st_mtime_ns), str(status.st_size)]).encode()).hexdigest()
    try:
        with open(cache_path) as f:
            cached = json.load(f)
        if cached.get("key") == key:
            return cached["depends"]
    except (OSError, ValueError):
        pass
    answer = shlibdeps(binary, work)
    with open(cache_path, "w") as f:
        json.dump({"key": key, "depends": answer}, f)
    return answer


def shlibdeps(binary, work):
    # dpkg-shlibdeps reads a source package's control file and expects the binary staged in it.
    src = os.path.join(work, "shlibs")
    staged = os.path.join(src, "debian", "tavin", "usr", "bin", "launcher")
    os.makedirs(os.path.dirname(staged))
    os.makedirs(os.path.join(src, "debian", "tavin", "DEBIAN"))
    shutil.copyfile(binary, staged)
    with open(os.path.join(src, "debian", "control"), "w") as f:
        f.write("Source: tavin\n\nPackage: tavin\nArchitecture: any\n")
    out = run(["dpkg-shlibdeps", "-O", "--warnings=0", "debian/tavin/usr/bin/launcher"], cwd=src)
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    deps = [d.strip() for d in (m.group(1) if m else "").split(",") if d.strip()]
    deps.append(curl_dependency())
    return ", ".join(deps)


def curl_dependency():
    """The package of libcurl.so.4 on this machine with the version its shlibs file asks for."""
    try:
        owner = run(["dpkg-query", "-S", "*/libcurl.so.4"], stderr=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        return "libcurl4"
    pkg = owner.split(":")[0].strip()
    arch = run(["dpkg", "--print-architecture"]).strip()
    for name in (f"{pkg}:{arch}.shlibs", f"{pkg}.shlibs"):
        try:
            with open(os.path.join("/var/lib/dpkg/info", name)) as f:
                for line in f:
                    fields = line.split(None, 2)
                    if len(fields) == 3 and fields[:2] == ["libcurl", "4"]:
                        return fields[2].strip()
        except OSError:
            pass
    return pkg


def write_gz(path, text):
    # gzip -9n: no name or time in the header, so the same text gives the same bytes.
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
            f.write(text.encode("utf-8"))


def changelog(cfg, record, when):
    return (f"{cfg['app_id']} ({record['version']}) unstable; urgency=medium\n\n"
            f"  * Build {record.get('build', 0)} of {cfg['app_name']}.\n\n"
            f" -- {cfg['maintainer']}  {email.utils.formatdate(when)}\n")


def man_page(cfg, record):
    app, name = cfg["app_id"], cfg["app_name"]
    esc = lambda t: t.replace("\\", "\\e").replace("-", "\\-")
    return (f'.TH {app.upper()} 1 "" "{esc(record["version"])}" "{esc(name)}"\n'
            f".SH NAME\n{esc(app)} \\- {esc(cfg['comment'])}\n"
            f".SH SYNOPSIS\n.B {esc(app)}\n[\\fB\\-serve\\fR] [\\fIlink\\fR]\n"
            f".SH DESCRIPTION\nStarts {esc(name)} in a window of its own, or opens another window when it\n"
            "already runs. The app is served to the window on the loopback address only, and ends\n"
            "a little while after its last window is closed.\n"
            f".SH OPTIONS\n.TP\n.B \\-serve\nServe the app without opening a window.\n.TP\n.I link\n"
            f"A link of the form \\fB{esc(app)}:\\fR\\fIplace\\fR opens the window at that place in the app.\n"
            f".SH FILES\n.TP\n.I ~/.local/share/{esc(cfg['maker'].lower())}/{esc(name)}\n"
            "Updates of the app and the window's profile.\n"
            f".TP\n.I ~/.local/share/{esc(cfg['maker'].lower())}/{esc(name)}/launcher.log\n"
            "What the launcher did (starts, updates, failures), for support; the older part in launcher.log.1.\n")


def description(cfg):
    """The synopsis, then the extended description in lines of at most 79 characters."""
    text = (f"{cfg['app_name']} runs in a window of its own, served from this computer only. It updates "
            f"itself from {cfg['site_url']} when asked to, and opens {cfg['app_id']}: links.")
    return cfg["comment"] + "\n" + "".join(" " + line + "\n" for line in textwrap.wrap(text, 78))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cfg = json.load(f)
    app = cfg["app_id"]
    record, record_path = build_record(cfg["app_dir"], app)
    arch = run(["dpkg", "--print-architecture"]).strip()
    out = os.path.join(cfg["build_dir"], f"{app}_{record['version']}_{arch}.deb")
    os.umask(0o022)
    work = os.path.join(cfg["build_dir"], "package", "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "root")

    # The install of the desktop entry, the icon and the launcher, staged for /usr.
    env = dict(os.environ, DESTDIR=root)
    run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_COMPONENT=lumero",
         "-P", os.path.join(cfg["build_dir"], "cmake_install.cmake")], env=env)
    stripped, _ = strip_launcher(cfg, work)
    launcher = os.path.join(root, "usr", "bin", app)
    os.remove(launcher)
    run([cfg["pack_tool"], stripped, cfg["app_dir"], launcher])
    os.chmod(launcher, 0o755)

    when = int(os.environ.get("SOURCE_DATE_EPOCH") or os.stat(record_path).st_mtime)
    doc = os.path.join(root, "usr", "share", "doc", app)
    os.makedirs(doc)
    shutil.copyfile(cfg["copyright"], os.path.join(doc, "copyright"))
    write_gz(os.path.join(doc, "changelog.gz"), changelog(cfg, record, when))
    man = os.path.join(root, "usr", "share", "man", "man1")
    os.makedirs(man)
    write_gz(os.path.join(man, f"{app}.1.gz"), man_page(cfg, record))

    sums, size = [], 0
    for d, dirs, files in os.walk(root):
        dirs.sort()
        os.chmod(d, 0o755)
        for name in sorted(files):
            p = os.path.join(d, name)
            if p != launcher:
                os.chmod(p, 0o644)
            size += os.lstat(p).st_size
            with open(p, "rb") as f:
                sums.append(f"{hashlib.md5(f.read()).hexdigest()}  {os.path.relpath(p, root)}\n")

    control_dir = os.path.join(root, "DEBIAN")
    os.makedirs(control_dir)
    with open(os.path.join(control_dir, "md5sums"), "w") as f:
        f.writelines(sums)
    control = {
        "Package": app,
        "Version": record["version"],
        "Architecture": arch,
        "Maintainer": cfg["maintainer"],
        "Installed-Size": str((size + 1023) // 1024),
        "Depends": depends(stripped, work, os.path.join(cfg["build_dir"], "package", "depends.json")),
        "Recommends": RECOMMENDS,
        "Suggests": SUGGESTS,
        "Section": "web",
        "Priority": "optional",
        "Description": description(cfg).rstrip("\n"),
    }
    with open(os.path.join(control_dir, "control"), "w") as f:
        f.writelines(f"{k}: {v}\n" for k, v in control.items())
    for p in (control_dir, *(os.path.join(control_dir, n) for n in os.listdir(control_dir))):
        os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)

    tmp = out + ".part"
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, tmp])
    os.replace(tmp, out)
    shutil.rmtree(work, ignore_errors=True)
    print(out)


if __name__ == "__main__":
    try:
        main()
    except Refusal as e:
        sys.exit(f"make_deb: {e}")
    except subprocess.CalledProcessError as e:
        sys.exit(f"make_deb: {' '.join(map(str, e.cmd))} failed with status {e.returncode}")
