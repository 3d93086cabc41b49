"""Throwaway OpenPGP signing keys for the package repositories' tests, in a keyring of the test's
own temporary folder."""
import os
import subprocess


def make_signing_key(home, name):
    """A new Ed25519 signing key for "name" in the keyring at home (made when missing); returns its
    fingerprint and a file beside home holding its secret half. The keyring's agent is stopped."""
    os.makedirs(home, mode=0o700, exist_ok=True)
    gpg = ["gpg", "--batch", "--quiet", "--homedir", home]
    uid = f"{name} <{name.lower().replace(' ', '.')}@acme.example>"
    subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "never"], check=True,
                   capture_output=True)
    listing = subprocess.run(gpg + ["--with-colons", "--list-secret-keys", uid], check=True, capture_output=True,
                             text=True).stdout
    fpr = [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")][0]
    secret = os.path.join(os.path.dirname(home), f"{name.replace(' ', '-')}.sec")
    subprocess.run(gpg + ["--yes", "--export-secret-keys", "-o", secret, fpr], check=True, capture_output=True)
    stop_agent(home)
    return fpr, secret


def stop_agent(home):
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
