"""What the Debian package and the RPM share: the build record that gives their version, the
stripped launcher with the app's pack appended, the staged install for /usr, the manual page and
the package's descriptions. make_deb.py and make_rpm.py each stage into a folder of their own.

The bare launcher is stripped first and the app's pack appended to the stripped copy afterwards:
strip keeps only the ELF image and would drop a pack appended before it. The debug information
goes to <build>/package/debug/.build-id/xx/yyyy.debug, where a debugger finds it by build id (only
the last package's is kept)."""

import email.utils
import gzip
import json
import os
import re
import shutil
import subprocess
import textwrap


class Refusal(Exception):
    pass


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout


def load_config(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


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
    # Debian's version syntax, without an epoch or revision, which RPM's Version accepts too: the
    # app's version is the packages'.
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


def write_gz(path, text):
    # gzip -9n: no name or time in the header, so the same text gives the same bytes.
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as f:
            f.write(text.encode("utf-8"))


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


def description_text(cfg):
    """The extended description as lines of at most 78 characters."""
    text = (f"{cfg['app_name']} runs in a window of its own, served from this computer only. It updates "
            f"itself from {cfg['site_url']} when asked to, and opens {cfg['app_id']}: links.")
    return textwrap.wrap(text, 78)


def changelog_entry(cfg, record):
    return f"Build {record.get('build', 0)} of {cfg['app_name']}."


def release_time(record_path):
    """The packages' date: SOURCE_DATE_EPOCH when set, else when the build record was written."""
    return int(os.environ.get("SOURCE_DATE_EPOCH") or os.stat(record_path).st_mtime)


def rfc2822(when):
    return email.utils.formatdate(when)


def stage(cfg, work):
    """Stages the install for /usr under <work>/root: the desktop entry, the icon, the stripped
    launcher with the app's pack, the copyright and the manual page. Returns the root, the
    launcher's path in it, the stripped bare launcher, the build record and its path."""
    app = cfg["app_id"]
    record, record_path = build_record(cfg["app_dir"], app)
    os.umask(0o022)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "root")
    env = dict(os.environ, DESTDIR=root)
    run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_INSTALL_COMPONENT=lumero",
         "-P", os.path.join(cfg["build_dir"], "cmake_install.cmake")], env=env)
    stripped, _ = strip_launcher(cfg, work)
    launcher = os.path.join(root, "usr", "bin", app)
    os.remove(launcher)
    run([cfg["pack_tool"], stripped, cfg["app_dir"], launcher])

    doc = os.path.join(root, "usr", "share", "doc", app)
    os.makedirs(doc)
    shutil.copyfile(cfg["copyright"], os.path.join(doc, "copyright"))
    man = os.path.join(root, "usr", "share", "man", "man1")
    os.makedirs(man)
    write_gz(os.path.join(man, f"{app}.1.gz"), man_page(cfg, record))
    return root, launcher, stripped, record, record_path


def normalise_modes(root, executables):
    """Folders and the listed executables 0755, every other file 0644."""
    for d, dirs, files in os.walk(root):
        os.chmod(d, 0o755)
        for name in files:
            p = os.path.join(d, name)
            if not os.path.islink(p):
                os.chmod(p, 0o755 if p in executables else 0o644)


def main_guard(tool, main):
    """Runs main, turning a refusal or a failed step into one line on standard error."""
    import sys
    try:
        main()
    except Refusal as e:
        sys.exit(f"{tool}: {e}")
    except subprocess.CalledProcessError as e:
        sys.exit(f"{tool}: {' '.join(map(str, e.cmd))} failed with status {e.returncode}"
                 + (f": {e.stderr.strip()}" if isinstance(e.stderr, str) and e.stderr.strip() else ""))
