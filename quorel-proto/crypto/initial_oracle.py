"""Independent reference for QUIC Initial protection, built only on python3-cryptography.

Reads one request a line from standard input and answers each with one line:
  keys SCHEDULE DCID
      -> client_secret client_key client_iv client_hp server_secret server_key server_iv server_hp
  protect SCHEDULE DCID SIDE PN_OFFSET PN HEADER PAYLOAD
      -> the protected packet (header and payload sealed with SIDE's Initial keys, then the
         header-protection mask applied)
SCHEDULE is v1 or draft; SIDE is client or server; byte strings are hex, "-" when empty.
"""
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SALTS = {
    "v1": bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"),
    "draft": bytes.fromhex("afbfec289993d24c9e9786f19c6111e04390a899"),
}


def hmac_sha256(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def expand(prk, info, n):
    out, block, i = b"", b"", 1
    while len(out) < n:
        block = hmac_sha256(prk, block + info + bytes([i]))
        out += block
        i += 1
    return out[:n]


def expand_label(secret, label, n):
    full = b"tls13 " + label
    info = n.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return expand(secret, info, n)


def side_keys(schedule, dcid, side):
    initial = hmac_sha256(SALTS[schedule], dcid)
    secret = expand_label(initial, side.encode() + b" in", 32)
    return (secret, expand_label(secret, b"quic key", 16), expand_label(secret, b"quic iv", 12),
            expand_label(secret, b"quic hp", 16))


def protect(schedule, dcid, side, pn_offset, pn, header, payload):
    _, key, iv, hp = side_keys(schedule, dcid, side)
    nonce = bytearray(iv)
    for i in range(8):
        nonce[4 + i] ^= (pn >> (56 - 8 * i)) & 0xFF
    packet = bytearray(header + AESGCM(key).encrypt(bytes(nonce), payload, header))
    sample = bytes(packet[pn_offset + 4:pn_offset + 20])
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sample) + enc.finalize()
    pn_len = (packet[0] & 0x03) + 1
    packet[0] ^= mask[0] & (0x0F if packet[0] & 0x80 else 0x1F)
    for i in range(pn_len):
        packet[pn_offset + i] ^= mask[1 + i]
    return bytes(packet)


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "keys":
            dcid = unhex(f[2])
            parts = side_keys(f[1], dcid, "client") + side_keys(f[1], dcid, "server")
            print(" ".join(p.hex() for p in parts))
        elif f[0] == "protect":
            print(protect(f[1], unhex(f[2]), f[3], int(f[4]), int(f[5]),
                          bytes.fromhex(f[6]), bytes.fromhex(f[7])).hex())
        else:
            sys.exit("unknown request: " + f[0])


main()
