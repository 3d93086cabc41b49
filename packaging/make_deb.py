#!/usr/bin/env python3
"""Makes the Debian package of the launcher and its app from a build folder, with Debian's own
tools: dpkg-shlibdeps for the libraries, dpkg-deb to write the archive.

Usage: make_deb.py <build>/package/package.json   (written by cmake/Packages.cmake)

When the build names the vendor's package repository (TAVIN_PACKAGE_REPO_URL and its public key),
the package carries the key under /usr/share/keyrings/ and asks once, through debconf, whether to
add the repository as a deb822 source with Signed-By; removing the package removes the source,
purging it forgets the answer."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_parts import (Refusal, changelog_entry, description_text, load_config, main_guard,  # noqa: E402
                           normalise_modes, release_time, rfc2822, run, stage, write_gz)

# The browsers the launcher looks for, by their names in Debian's archive (and the vendors' own
# archives), and the opener it falls back to.
RECOMMENDS = "chromium | google-chrome-stable | microsoft-edge-stable | brave-browser | vivaldi-stable, xdg-utils"
SUGGESTS = "zenity"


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


def public_keyring(path):
    """The OpenPGP public keys of the file at path (armored or not) as a binary keyring. A file
    that holds a secret key is refused: only the public half goes into a package."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Refusal(f"TAVIN_PACKAGE_REPO_KEY {path}: {e.strerror}")
    with tempfile.TemporaryDirectory(prefix="tavin-keyring-") as home:
        gpg = ["gpg", "--batch", "--quiet", "--no-autostart", "--homedir", home]
        shown = subprocess.run(gpg + ["--with-colons", "--show-keys"], input=data, capture_output=True)
        records = [line.split(b":")[0] for line in shown.stdout.splitlines()]
        if b"sec" in records or b"ssb" in records:
            raise Refusal(f"TAVIN_PACKAGE_REPO_KEY {path} holds a secret key: give the public key "
                          "(tavin-repo writes it as archive-keyring.gpg beside the repositories)")
        if shown.returncode != 0 or b"pub" not in records:
            raise Refusal(f"TAVIN_PACKAGE_REPO_KEY {path} holds no OpenPGP public key")
        subprocess.run(gpg + ["--import"], input=data, check=True, capture_output=True)
        return subprocess.run(gpg + ["--export"], check=True, capture_output=True).stdout


def repository_offer(cfg, root, control_dir):
    """The keyring, and the debconf question and maintainer scripts that add the source or not."""
    app, url = cfg["app_id"], cfg["repo_url"]
    keyring = f"/usr/share/keyrings/{app}-archive-keyring.gpg"
    os.makedirs(os.path.join(root, "usr", "share", "keyrings"))
    with open(root + keyring, "wb") as f:
        f.write(public_keyring(cfg["repo_key"]))
    question = f"{app}/add-repository"
    sources = f"/etc/apt/sources.list.d/{app}.sources"
    files = {
        "templates": f"""Template: {question}
Type: boolean
Default: true
Description: Add the {cfg['app_name']} package repository?
 The repository at {url}/apt brings new versions of {cfg['app_name']} with the
 system's other updates. Its signing key is installed in {keyring}.
 .
 Without it, a new version has to be installed by hand.
""",
        "config": f"""#!/bin/sh
set -e
. /usr/share/debconf/confmodule
db_input medium {question} || true
db_go || true
""",
        "postinst": f"""#!/bin/sh
set -e
if [ "$1" = configure ]; then
  . /usr/share/debconf/confmodule
  db_get {question}
  if [ "$RET" = true ]; then
    cat > {sources}.dpkg-new <<'SOURCES'
# {cfg['app_name']}'s package repository, added by the {app} package. To remove it, answer no to
# `dpkg-reconfigure {app}`.
Types: deb
URIs: {url}/apt
Suites: stable
Components: main
Signed-By: {keyring}
SOURCES
    chmod 644 {sources}.dpkg-new
    mv -f {sources}.dpkg-new {sources}
  else
    rm -f {sources}
  fi
fi
""",
        # The source goes with the package, since its key does; the answer is kept until purge.
        "postrm": f"""#!/bin/sh
set -e
case "$1" in
  remove|purge)
    rm -f {sources} {sources}.dpkg-new
    ;;
esac
if [ "$1" = purge ] && [ -e /usr/share/debconf/confmodule ]; then
  . /usr/share/debconf/confmodule
  db_purge
fi
""",
    }
    for name, text in files.items():
        path = os.path.join(control_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644 if name == "templates" else 0o755)


def description(cfg):
    """The synopsis, then the extended description in lines of at most 79 characters."""
    return cfg["comment"] + "\n" + "".join(" " + line + "\n" for line in description_text(cfg))


def changelog(cfg, record, when):
    return (f"{cfg['app_id']} ({record['version']}) unstable; urgency=medium\n\n"
            f"  * {changelog_entry(cfg, record)}\n\n"
            f" -- {cfg['maintainer']}  {rfc2822(when)}\n")


def main():
    cfg = load_config(sys.argv[1])
    app = cfg["app_id"]
    arch = run(["dpkg", "--print-architecture"]).strip()
    work = os.path.join(cfg["build_dir"], "package", "work-deb")
    root, launcher, stripped, record, record_path = stage(cfg, work)
    out = os.path.join(cfg["build_dir"], f"{app}_{record['version']}_{arch}.deb")
    write_gz(os.path.join(root, "usr", "share", "doc", app, "changelog.gz"),
             changelog(cfg, record, release_time(record_path)))

    control_dir = os.path.join(root, "DEBIAN")
    os.makedirs(control_dir)
    if cfg.get("repo_url"):
        repository_offer(cfg, root, control_dir)
    normalise_modes(os.path.join(root, "usr"), {launcher})

    sums, size = [], 0
    for d, dirs, files in os.walk(os.path.join(root, "usr")):
        dirs.sort()
        for name in sorted(files):
            p = os.path.join(d, name)
            size += os.lstat(p).st_size
            with open(p, "rb") as f:
                sums.append(f"{hashlib.md5(f.read()).hexdigest()}  {os.path.relpath(p, root)}\n")
    with open(os.path.join(control_dir, "md5sums"), "w") as f:
        f.writelines(sums)
    deps = depends(stripped, work, os.path.join(cfg["build_dir"], "package", "depends.json"))
    if cfg.get("repo_url"):
        deps += ", debconf (>= 0.5) | debconf-2.0"
    control = {
        "Package": app,
        "Version": record["version"],
        "Architecture": arch,
        "Maintainer": cfg["maintainer"],
        "Installed-Size": str((size + 1023) // 1024),
        "Depends": deps,
        "Recommends": RECOMMENDS,
        "Suggests": SUGGESTS,
        "Section": "web",
        "Priority": "optional",
        "Description": description(cfg).rstrip("\n"),
    }
    with open(os.path.join(control_dir, "control"), "w") as f:
        f.writelines(f"{k}: {v}\n" for k, v in control.items())
    for name in ("control", "md5sums"):
        os.chmod(os.path.join(control_dir, name), 0o644)
    os.chmod(control_dir, 0o755)

    tmp = out + ".part"
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, tmp])
    os.replace(tmp, out)
    shutil.rmtree(work, ignore_errors=True)
    print(out)


if __name__ == "__main__":
    main_guard("make_deb", main)
