#!/usr/bin/env python3
"""Makes the RPM of the launcher and its app from a build folder, with rpmbuild: the same staged
install as the Debian package (package_parts.py), described by an rpmbuild recipe written here.

Usage: make_rpm.py <build>/package/package.json   (written by cmake/Packages.cmake)

The launcher is stripped and packed before rpmbuild sees it, so the recipe turns rpmbuild's own
stripping and debug packages off: either would drop the pack appended to the executable. The
libraries' requirements come from rpmbuild's ELF scanner; libcurl, loaded at run time, is named."""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_parts import (Refusal, changelog_entry, description_text, load_config, main_guard,  # noqa: E402
                           normalise_modes, release_time, run, stage)

# The browsers the launcher looks for, as Fedora's and the vendors' own repositories call them.
RECOMMENDS = ["(chromium or google-chrome-stable or microsoft-edge-stable or brave-browser or vivaldi-stable)",
              "xdg-utils"]
SUGGESTS = ["zenity"]


def copyright_license(path):
    """The License of the copyright file's first Files paragraph (Debian's machine-readable format)."""
    with open(path, encoding="utf-8") as f:
        m = re.search(r"^License:[ \t]*(\S[^\n]*)$", f.read(), re.M)
    if not m:
        raise Refusal(f"{path} names no License (Debian's machine-readable copyright format)")
    return m.group(1).strip()


def recipe(cfg, record, root, when):
    app = cfg["app_id"]
    files = sorted("/" + os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)
    listed = []
    for f in files:
        if f.startswith(f"/usr/share/doc/{app}/"):
            listed.append(f"%doc {f}")
        elif f.startswith("/usr/share/man/"):
            listed.append(f"%doc {f}")
        else:
            listed.append(f)
    who = cfg["maintainer"]
    day = time.strftime("%a %b %d %Y", time.gmtime(when))
    # A "%" in a vendor's text would be read as a macro.
    esc = lambda t: t.replace("%", "%%")
    lines = [
        "%global debug_package %{nil}",
        "%global __os_install_post %{nil}",
        "%global __strip /bin/true",
        "%global _build_id_links none",
        f"Name: {app}",
        f"Version: {record['version']}",
        "Release: 1",
        f"Summary: {esc(cfg['comment'])}",
        f"License: {esc(copyright_license(cfg['copyright']))}",
        "Group: Applications/Internet",
        f"URL: {cfg['site_url']}",
        f"Packager: {esc(who)}",
        "Requires: libcurl.so.4()(64bit)",
        *(f"Recommends: {r}" for r in RECOMMENDS),
        *(f"Suggests: {s}" for s in SUGGESTS),
        "",
        "%description",
        *(esc(line) for line in description_text(cfg)),
        "",
        "%install",
        f"cp -a '{root}/.' '%{{buildroot}}/'",
        "",
        "%files",
        *listed,
        "",
        "%changelog",
        f"* {day} {esc(who)} - {record['version']}-1",
        f"- {esc(changelog_entry(cfg, record))}",
    ]
    return "\n".join(lines) + "\n"


def main():
    cfg = load_config(sys.argv[1])
    app = cfg["app_id"]
    work = os.path.join(cfg["build_dir"], "package", "work-rpm")
    root, launcher, _, record, record_path = stage(cfg, work)
    normalise_modes(root, {launcher})
    when = release_time(record_path)
    recipe_path = os.path.join(work, f"{app}.spec")
    with open(recipe_path, "w") as f:
        f.write(recipe(cfg, record, root, when))
    top = os.path.join(work, "rpmbuild")
    out_dir = os.path.join(work, "out")
    run(["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {top}", "--define", f"_rpmdir {out_dir}",
         "--define", "_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm",
         "--define", "_buildhost localhost", "--define", "use_source_date_epoch_as_buildtime 1",
         "--define", "clamp_mtime_to_source_date_epoch 1", "--define", "_binary_payload w19.zstdio",
         recipe_path], env=dict(os.environ, SOURCE_DATE_EPOCH=str(when)), stderr=subprocess.PIPE)
    built = os.listdir(out_dir)
    if len(built) != 1:
        raise Refusal(f"rpmbuild wrote {built or 'nothing'} in {out_dir}")
    out = os.path.join(cfg["build_dir"], built[0])
    os.replace(os.path.join(out_dir, built[0]), out)
    shutil.rmtree(work, ignore_errors=True)
    print(out)


if __name__ == "__main__":
    main_guard("make_rpm", main)
