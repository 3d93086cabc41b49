#!/usr/bin/env python3
"""tavin-repo: publishes Debian packages and RPMs into the vendor's signed package repositories,
with Debian's own tools.

Usage: tavin-repo REPO --key KEY [--key KEY]... [options] PACKAGE...

  REPO/apt/                 an apt repository (apt-ftparchive): dists/stable/{InRelease,Release,
                            Release.gpg}, dists/stable/main/binary-<arch>/Packages{,.gz,.xz} and
                            the packages under pool/main/
  REPO/rpm/                 an RPM repository (createrepo_c): the packages, signed with rpmsign,
                            repodata/ with repomd.xml.asc beside repomd.xml, and <name>.repo
                            for dnf and zypper (with --url)
  REPO/archive-keyring.gpg  the signing keys' public halves, for apt's Signed-By
  REPO/archive-key.asc      the same, armored, for `rpm --import` and the .repo file

Each .deb goes to the apt repository, each .rpm to the RPM one; every version published stays
until --keep says how many of each package to keep. A package already published with the same
bytes is skipped; another package under the same name and version is refused. When nothing is
new, and the indices are signed by exactly the keys given, nothing is written at all: the
Release and repomd.xml files stay byte for byte as they were.

KEY is a secret key file (gpg --export-secret-keys), imported into a temporary keyring for the
run, or a key id or fingerprint in the keyring of --gpg-home (default $GNUPGHOME, else ~/.gnupg).
Several --key options sign with each key, which is how a key is replaced. Keys never belong inside
REPO: a key file or keyring there is refused."""

import argparse
import functools
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile

SUITE, COMPONENT = "stable", "main"


class Refusal(Exception):
    pass


def run(argv, **kw):
    try:
        return subprocess.run(argv, check=True, capture_output=True, **kw).stdout
    except FileNotFoundError:
        raise Refusal(f"{argv[0]} is not installed (Debian: apt install {TOOL_PACKAGES.get(argv[0], argv[0])})")
    except subprocess.CalledProcessError as e:
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        raise Refusal(f"{' '.join(argv[:2])} failed: {err.strip() or 'status %d' % e.returncode}")


TOOL_PACKAGES = {"apt-ftparchive": "apt-utils", "gpg": "gpg gpg-agent", "createrepo_c": "createrepo-c",
                 "rpmsign": "rpm", "rpm": "rpm", "dpkg-deb": "dpkg", "gpgv": "gpgv"}


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def write_if_changed(path, data):
    """Writes data to path through a temporary file, unless the file already holds it."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return False
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.chmod(path + ".tmp", 0o644)
    os.replace(path + ".tmp", path)
    return True


class Signer:
    """The signing keys: a temporary keyring holding the given secret key files, or the vendor's."""

    def __init__(self):
        self.tmp = None

    def load(self, keys, gpg_home, passphrase_file, repo):
        files = [k for k in keys if os.path.isfile(k)]
        if files and len(files) != len(keys):
            raise Refusal("give every --key as a file, or every --key as a key id of --gpg-home's keyring")
        for k in files:
            if inside(k, repo):
                raise Refusal(f"the key file {k} lies inside the repository {repo}: move it out, it would be published")
        if files:
            # gpg-agent's socket lives in the home: a short path under /tmp keeps it within its limit.
            self.tmp = tempfile.mkdtemp(prefix="tavin-repo-")
            self.home = self.tmp
        else:
            self.home = gpg_home or os.environ.get("GNUPGHOME") or os.path.expanduser("~/.gnupg")
            if inside(self.home, repo):
                raise Refusal(f"the keyring {self.home} lies inside the repository {repo}: move it out")
        self.gpg = ["gpg", "--batch", "--quiet", "--homedir", self.home]
        if passphrase_file:
            self.gpg += ["--pinentry-mode", "loopback", "--passphrase-file", os.path.abspath(passphrase_file)]
        for k in files:
            run(self.gpg + ["--import", k])
        self.fingerprints = []
        for k in keys:
            key_ref = self.key_of_file(k) if files else k
            out = subprocess.run(self.gpg + ["--with-colons", "--list-secret-keys", "--", key_ref], capture_output=True,
                                 text=True).stdout if key_ref else ""
            fprs = [line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:")]
            if not fprs:
                where = k if files else f"{k} in {self.home}"
                raise Refusal(f"no secret signing key: {where}")
            if fprs[0] not in self.fingerprints:
                self.fingerprints.append(fprs[0])

    def key_of_file(self, path):
        with open(path, "rb") as f:
            out = subprocess.run(["gpg", "--batch", "--homedir", self.home, "--with-colons", "--show-keys"],
                                 input=f.read(), capture_output=True).stdout.decode()
        if not any(line.startswith(("sec:", "ssb:")) for line in out.splitlines()):
            raise Refusal(f"{path} holds no secret key (export it with gpg --export-secret-keys)")
        fprs = [line.split(":")[9] for line in out.splitlines() if line.startswith("fpr:")]
        return fprs[0] if fprs else ""

    def users(self):
        return [a for f in self.fingerprints for a in ("--local-user", f)]

    def clearsign(self, src, dst):
        run(self.gpg + ["--yes", "--digest-algo", "SHA512"] + self.users() + ["--clearsign", "-o", dst, src])

    def detach(self, src, dst, armor):
        run(self.gpg + ["--yes", "--digest-algo", "SHA512"] + self.users() +
            (["--armor"] if armor else []) + ["--detach-sign", "-o", dst, src])

    def public(self, armor):
        return run(self.gpg + (["--armor"] if armor else []) + ["--export", "--export-options", "export-minimal"] +
                   self.fingerprints)

    def signed_by(self, data_path, sig_path, keyring):
        """The fingerprints whose good signatures sig_path holds, by the public keys of keyring."""
        if not (os.path.exists(sig_path) and os.path.exists(keyring)):
            return None
        argv = ["gpgv", "--status-fd", "1", "--keyring", keyring, sig_path] + ([data_path] if data_path else [])
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        # VALIDSIG names the signing (sub)key; its last field is the primary key's fingerprint.
        primaries = [line.split()[-1] for line in out.splitlines() if line.startswith("[GNUPG:] VALIDSIG ")]
        bad = "[GNUPG:] BADSIG" in out or "[GNUPG:] ERRSIG" in out
        return None if bad or not primaries else sorted(primaries)

    def close(self):
        if self.tmp:
            subprocess.run(["gpgconf", "--homedir", self.tmp, "--kill", "gpg-agent"], capture_output=True)
            shutil.rmtree(self.tmp, ignore_errors=True)


def prune(published, keep, compare, root):
    """Removes all but the keep newest versions of each package; returns the removed files' paths
    relative to root. published maps a package to its (version, path) pairs."""
    removed = []
    for versions in published.values():
        ordered = sorted(versions, key=lambda v: functools.cmp_to_key(compare)(v[0]), reverse=True)
        for _, path in ordered[keep:]:
            os.remove(path)
            removed.append(os.path.relpath(path, root))
    return removed


def dpkg_compare(a, b):
    if a == b:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1


def rpm_compare(a, b):
    if a == b:
        return 0
    out = run(["rpm", "--eval", f"%{{lua: print(rpm.vercmp('{a}', '{b}'))}}"], text=True).strip()
    return int(out)


class AptRepo:
    def __init__(self, root, origin):
        self.root, self.origin = root, origin
        self.pool = os.path.join(root, "pool", COMPONENT)
        self.dist = os.path.join(root, "dists", SUITE)

    @staticmethod
    def fields(deb):
        out = run(["dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Maintainer"], text=True)
        f = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
        if not all(f.get(k) for k in ("Package", "Version", "Architecture")):
            raise Refusal(f"{deb}: not a Debian package with Package, Version and Architecture")
        return f

    def published_origin(self):
        try:
            with open(os.path.join(self.dist, "Release")) as f:
                m = re.search(r"^Origin: (.*)$", f.read(), re.M)
            return m and m.group(1)
        except OSError:
            return None

    def target(self, f):
        name = f["Package"]
        version = f["Version"].split(":", 1)[-1]
        return os.path.join(self.pool, name[:4] if name.startswith("lib") else name[0], name,
                            f"{name}_{version}_{f['Architecture']}.deb")

    def published(self):
        out = {}
        for d, _, files in os.walk(self.pool):
            for name in files:
                if name.endswith(".deb"):
                    p = os.path.join(d, name)
                    f = self.fields(p)
                    out.setdefault((f["Package"], f["Architecture"]), []).append((f["Version"], p))
        return out

    def prune(self, keep):
        return prune(self.published(), keep, dpkg_compare, self.root)

    def indices(self, signer):
        """Writes the Packages files and, when they or the signing keys changed, Release, InRelease
        and Release.gpg. Returns whether anything was written."""
        arches = sorted({a for (_, a) in self.published()} - {"all"}) or ["amd64"]
        changed = False
        for arch in arches:
            text = run(["apt-ftparchive", "--arch", arch, "packages", os.path.join("pool", COMPONENT)],
                       cwd=self.root)
            folder = os.path.join(self.dist, COMPONENT, f"binary-{arch}")
            changed |= write_if_changed(os.path.join(folder, "Packages"), text)
            changed |= write_if_changed(os.path.join(folder, "Packages.gz"), gzip.compress(text, 9, mtime=0))
            changed |= write_if_changed(os.path.join(folder, "Packages.xz"), lzma.compress(text))
        for d in sorted(os.listdir(os.path.join(self.dist, COMPONENT))):
            if d.startswith("binary-") and d[7:] not in arches:
                shutil.rmtree(os.path.join(self.dist, COMPONENT, d))
                changed = True
        keyring = os.path.join(os.path.dirname(self.root), "archive-keyring.gpg")
        release, inrelease = os.path.join(self.dist, "Release"), os.path.join(self.dist, "InRelease")
        if not changed and signer.signed_by(None, inrelease, keyring) == sorted(signer.fingerprints) and \
                signer.signed_by(release, release + ".gpg", keyring) == sorted(signer.fingerprints):
            return False
        opts = {"Origin": self.origin, "Label": self.origin, "Suite": SUITE, "Codename": SUITE,
                "Architectures": " ".join(arches), "Components": COMPONENT,
                "Description": f"{self.origin}'s packages"}
        argv = ["apt-ftparchive"]
        for k, v in opts.items():
            argv += ["-o", f"APT::FTPArchive::Release::{k}={v}"]
        # Only the indices are listed: apt-ftparchive reads a copy of them, apart from the Release
        # files it would otherwise list too.
        with tempfile.TemporaryDirectory(prefix="tavin-repo-release-") as scratch:
            shutil.copytree(os.path.join(self.dist, COMPONENT), os.path.join(scratch, COMPONENT))
            text = run(argv + ["release", "."], cwd=scratch)
        with open(release + ".new", "wb") as f:
            f.write(text)
        signer.clearsign(release + ".new", inrelease + ".new")
        signer.detach(release + ".new", release + ".gpg.new", armor=True)
        for p in (release, release + ".gpg", inrelease):
            os.chmod(p + ".new", 0o644)
            os.replace(p + ".new", p)
        return True


class RpmRepo:
    def __init__(self, root):
        self.root = root
        self.packages = os.path.join(root, "packages")

    @staticmethod
    def fields(path):
        out = run(["rpm", "-qp", "--nosignature", "--nodigest", "--qf",
                   "%{NAME}\\t%{VERSION}\\t%{RELEASE}\\t%{ARCH}\\t%{SHA256HEADER}\\t%{PAYLOADDIGEST}\\n", path],
                  text=True)
        parts = out.strip().split("\t")
        if len(parts) != 6:
            raise Refusal(f"{path}: not an RPM package")
        return dict(zip(("name", "version", "release", "arch", "header", "payload"), parts))

    def target(self, f):
        return os.path.join(self.packages, f"{f['name']}-{f['version']}-{f['release']}.{f['arch']}.rpm")

    @staticmethod
    def same(a, b):
        # rpmsign adds a signature header and changes nothing else: the main header's digest and the
        # payload's tell whether two files hold the same package.
        fa, fb = RpmRepo.fields(a), RpmRepo.fields(b)
        return (fa["header"], fa["payload"]) == (fb["header"], fb["payload"])

    def published(self):
        out = {}
        if os.path.isdir(self.packages):
            for name in os.listdir(self.packages):
                if name.endswith(".rpm"):
                    p = os.path.join(self.packages, name)
                    f = self.fields(p)
                    out.setdefault((f["name"], f["arch"]), []).append((f"{f['version']}-{f['release']}", p))
        return out

    def prune(self, keep):
        return prune(self.published(), keep, rpm_compare, self.root)

    def add(self, src, dst, signer):
        os.makedirs(self.packages, exist_ok=True)
        tmp = dst + ".new"
        shutil.copyfile(src, tmp)
        os.chmod(tmp, 0o644)
        # rpm signs with one key (the first); the repository's index carries every key's signature.
        defines = ["--define", f"_gpg_name {signer.fingerprints[0]}", "--define", f"_gpg_path {signer.home}",
                   "--define", f"__gpg {shutil.which('gpg') or 'gpg'}"]
        extra = [a for a in signer.gpg[1:] if a not in ("--homedir", signer.home)]
        defines += ["--define", "_gpg_sign_cmd_extra_args " + " ".join(extra)]
        try:
            run(["rpmsign", "--addsign"] + defines + [tmp], stdin=subprocess.DEVNULL)
            os.replace(tmp, dst)
        finally:
            if os.path.exists(tmp):
                os.remove(tmp)

    def indices(self, signer, changed):
        keyring = os.path.join(os.path.dirname(self.root), "archive-keyring.gpg")
        repomd = os.path.join(self.root, "repodata", "repomd.xml")
        if not changed and signer.signed_by(repomd, repomd + ".asc", keyring) == sorted(signer.fingerprints):
            return False
        if changed or not os.path.exists(repomd):
            run(["createrepo_c", "--quiet", "--no-database", "--update", self.root])
        signer.detach(repomd, repomd + ".asc.new", armor=True)
        os.chmod(repomd + ".asc.new", 0o644)
        os.replace(repomd + ".asc.new", repomd + ".asc")
        return True

    def repo_file(self, url, app):
        """The repository's description for dnf and zypper; returns whether it changed."""
        text = (f"[{app}]\nname={app}\nbaseurl={url}/rpm\nenabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
                f"gpgkey={url}/archive-key.asc\n")
        return write_if_changed(os.path.join(self.root, f"{app}.repo"), text.encode())


def publish(args):
    repo = os.path.abspath(args.repo)
    debs = [p for p in args.packages if p.endswith(".deb")]
    rpms = [p for p in args.packages if p.endswith(".rpm")]
    others = [p for p in args.packages if p not in debs and p not in rpms]
    if others:
        raise Refusal(f"{others[0]}: neither a .deb nor an .rpm")
    for p in args.packages:
        if not os.path.isfile(p):
            raise Refusal(f"{p}: no such file")
    if args.url and not re.fullmatch(r"https?://[A-Za-z0-9._~:/@%+-]+[A-Za-z0-9._~:@%+-]", args.url):
        raise Refusal(f"--url {args.url}: an http:// or https:// address without a trailing slash")
    if args.keep is not None and args.keep < 1:
        raise Refusal("--keep must be 1 or more")

    apt, rpm = AptRepo(os.path.join(repo, "apt"), args.origin), RpmRepo(os.path.join(repo, "rpm"))
    # Every package is checked before anything is written: a refusal leaves the repository as it was.
    plan, origin, app = [], None, None
    for p in debs:
        f = AptRepo.fields(p)
        dst = apt.target(f)
        if os.path.exists(dst) and not same_file(p, dst):
            raise Refusal(f"{p}: {f['Package']} {f['Version']} ({f['Architecture']}) is already published with "
                          "other contents; give the package a new version")
        plan.append(("deb", p, dst, not os.path.exists(dst)))
        origin = origin or re.sub(r"\s*<[^>]*>\s*$", "", f.get("Maintainer", "")) or None
    for p in rpms:
        f = RpmRepo.fields(p)
        dst = rpm.target(f)
        if os.path.exists(dst) and not RpmRepo.same(p, dst):
            raise Refusal(f"{p}: {f['name']} {f['version']}-{f['release']} ({f['arch']}) is already published "
                          "with other contents; give the package a new version")
        plan.append(("rpm", p, dst, not os.path.exists(dst)))
        app = app or f["name"]
    apt.origin = args.origin or origin or apt.published_origin() or "Packages"

    signer = Signer()
    try:
        signer.load(args.key, args.gpg_home, args.passphrase_file, repo)
        os.makedirs(repo, exist_ok=True)
        keys_changed = write_if_changed(os.path.join(repo, "archive-keyring.gpg"), signer.public(armor=False))
        armored = signer.public(armor=True)
        keys_changed |= write_if_changed(os.path.join(repo, "archive-key.asc"), armored)
        for kind, src, dst, new in plan:
            if not new:
                print(f"{os.path.relpath(dst, repo)}: already published")
                continue
            if kind == "deb":
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copyfile(src, dst + ".new")
                os.chmod(dst + ".new", 0o644)
                os.replace(dst + ".new", dst)
            else:
                rpm.add(src, dst, signer)
            print(f"{os.path.relpath(dst, repo)}: published")
        removed = []
        if args.keep:
            removed = apt.prune(args.keep) + rpm.prune(args.keep)
            for r in removed:
                print(f"{r}: removed (--keep {args.keep})")
        written = []
        if debs or os.path.isdir(apt.pool):
            if apt.indices(signer):
                written.append("apt/dists/stable: indexed and signed")
        rpm_changed = (any(k == "rpm" and new for k, _, _, new in plan) or
                       any(r.startswith("packages/") for r in removed))
        if rpms or os.path.isdir(rpm.packages):
            if rpm.indices(signer, rpm_changed):
                write_if_changed(os.path.join(rpm.root, "repodata", "repomd.xml.key"), armored)
                written.append("rpm/repodata: indexed and signed")
            if args.url and app and rpm.repo_file(args.url, app):
                written.append(f"rpm/{app}.repo: written")
        for line in written:
            print(line)
        if keys_changed:
            print("archive-keyring.gpg, archive-key.asc: exported")
        if not written and not keys_changed and not any(new for _, _, _, new in plan) and not removed:
            print("nothing changed")
    finally:
        signer.close()


def main():
    p = argparse.ArgumentParser(prog="tavin-repo", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    p.add_argument("repo", metavar="REPO", help="the repositories' folder, as it is served")
    p.add_argument("packages", metavar="PACKAGE", nargs="*", help=".deb and .rpm files to publish")
    p.add_argument("--key", action="append", required=True, help="signing key: a secret key file or a key id")
    p.add_argument("--gpg-home", help="the keyring of key ids (default $GNUPGHOME, else ~/.gnupg)")
    p.add_argument("--passphrase-file", help="the file holding the keys' passphrase, when they have one")
    p.add_argument("--origin", help="Origin and Label of the apt repository (default: the packages' maintainer)")
    p.add_argument("--url", help="the address REPO is served at: writes rpm/<name>.repo for dnf and zypper")
    p.add_argument("--keep", type=int, help="keep only this many newest versions of each package")
    args = p.parse_intermixed_args()
    try:
        publish(args)
    except Refusal as e:
        sys.exit(f"tavin-repo: {e}")


if __name__ == "__main__":
    main()
