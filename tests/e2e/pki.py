"""Certificates for the TLS tests, made with the openssl command: a test CA and server pairs it signs."""

import pathlib
import subprocess
from typing import NamedTuple


class Pair(NamedTuple):
    certificate: pathlib.Path
    key: pathlib.Path


def _openssl(*args: str, cwd: pathlib.Path):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _key(path: pathlib.Path):
    _openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(path), cwd=path.parent)


class LocalCa:
    """A CA of our own, and server certificates for 127.0.0.1 and localhost signed by it."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.key = folder / "ca.key"
        self.certificate = folder / "ca.pem"
        _key(self.key)
        _openssl("req", "-x509", "-new", "-key", str(self.key), "-days", "30",
                 "-subj", "/CN=Halvetra Test CA", "-out", str(self.certificate), cwd=folder)

    def server_pair(self, name: str, serial: int, days: int = 30) -> Pair:
        key = self.folder / f"{name}.key"
        certificate = self.folder / f"{name}.pem"
        request = self.folder / f"{name}.csr"
        extensions = self.folder / f"{name}.ext"
        _key(key)
        _openssl("req", "-new", "-key", str(key), "-subj", f"/CN={name}", "-out", str(request),
                 cwd=self.folder)
        extensions.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        _openssl("x509", "-req", "-in", str(request), "-CA", str(self.certificate),
                 "-CAkey", str(self.key), "-set_serial", str(serial), "-days", str(days),
                 "-extfile", str(extensions), "-out", str(certificate), cwd=self.folder)
        # Leaf first, then the chain: the CA goes along, as a real chain would.
        certificate.write_text(certificate.read_text() + self.certificate.read_text())
        return Pair(certificate, key)
