"""Makes a throwaway CA and the certificates the test servers use.

Writes into the given directory:
  ca.pem / ca.key           EC P-256 CA
  server.pem / server.key   TLS server certificate for 127.0.0.1, localhost and
                            any further DNS names given after DIR
  signer.pem / signer.key   token-signing certificate (digitalSignature only)
  certs/ca.crt              the CA alone, for skopeo --cert-dir
All certificates are valid from an hour ago for two days.
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _key_usage(**flags):
    names = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
             "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]
    return x509.KeyUsage(**{n: flags.get(n, False) for n in names})


def _builder(subject, issuer, public_key):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2)))


def _write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _write_pair(directory, stem, cert, key):
    _write(os.path.join(directory, stem + ".pem"), cert.public_bytes(serialization.Encoding.PEM))
    _write(os.path.join(directory, stem + ".key"),
           key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()), 0o600)


def _leaf(ca_cert, ca_key, common_name, extensions):
    key = ec.generate_private_key(ec.SECP256R1())
    builder = _builder(_name(common_name), ca_cert.subject, key.public_key())
    builder = builder.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
    builder = builder.add_extension(
        x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
    for ext, critical in extensions:
        builder = builder.add_extension(ext, critical=critical)
    return builder.sign(ca_key, hashes.SHA256()), key


def main(directory, extra_names):
    os.makedirs(os.path.join(directory, "certs"), exist_ok=True)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (_builder(_name("vex-skill test CA"), _name("vex-skill test CA"), ca_key.public_key())
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(_key_usage(key_cert_sign=True, crl_sign=True), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                              critical=False)
               .sign(ca_key, hashes.SHA256()))
    _write_pair(directory, "ca", ca_cert, ca_key)
    _write(os.path.join(directory, "certs", "ca.crt"), ca_cert.public_bytes(serialization.Encoding.PEM))

    server, server_key = _leaf(ca_cert, ca_key, "127.0.0.1", [
        (x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                      x509.DNSName("localhost")] +
                                     [x509.DNSName(name) for name in extra_names]), False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        (_key_usage(digital_signature=True), True),
    ])
    _write_pair(directory, "server", server, server_key)

    signer, signer_key = _leaf(ca_cert, ca_key, "harness token signer", [
        (_key_usage(digital_signature=True), True),
    ])
    _write_pair(directory, "signer", signer, signer_key)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: make_certs.py DIR [DNS-NAME...]")
    main(sys.argv[1], sys.argv[2:])
