"""Assembles a signed message from the sign command's arguments: the
certificate of the signer's key, one-pass, literal and signature packets in
the order of the layout, with the requested malformations. The catalogue
form is an old-format literal packet and a version 3 DSA/SHA-1 signature."""

import openpgp
from keys import KeyPair, now

TOKENS = ["cert", "cert2", "onepass", "onepass2", "literal", "literal2", "sig", "sig2", "marker"]

DATA_SIG_TYPE = 0x00  # a signature over binary data


def certificate(args, signer, root, name):
    """The private certificate packet: a version byte, then the signer's key,
    its user ID and the root's certification of both."""
    hash_id, hash_fn = openpgp.HASHES[args.cert_hash]
    sig = openpgp.Signature(4, args.cert_sig_type, root.public.algorithm, hash_id,
                            root.public.key_id(), now())
    sig.place_issuer("unhashed")
    digest = hash_fn(signer.public.hashed_form() + openpgp.user_id_hashed_form(name) +
                     sig.trailer()).digest()
    sig.hash_left = digest[:2]
    sig.values = root.sign_digest(args.cert_hash, digest)
    inner = {
        "key": openpgp.packet(openpgp.TAG_PUBLIC_KEY, signer.public.body(), args.form),
        "uid": openpgp.packet(openpgp.TAG_USER_ID, name, args.form),
        "sig": openpgp.packet(openpgp.TAG_SIGNATURE, sig.body(), args.form),
    }
    body = bytes([args.cert_version]) + b"".join(inner[t] for t in args.cert_layout.split(","))
    return openpgp.packet(openpgp.TAG_CERTIFICATE, body, args.form)


def data_signature(args, signer, payload, malformed):
    """A signature over payload; malformed applies the signature switches."""
    hash_id, hash_fn = openpgp.HASHES[args.hash]
    version = args.sig_version if malformed else 4
    sig = openpgp.Signature(version, DATA_SIG_TYPE, signer.public.algorithm, hash_id,
                            signer.public.key_id(), now())
    sig.place_issuer(args.sig_issuer if malformed else "unhashed")
    if malformed and args.sig_pk_algorithm is not None:
        sig.pk_algorithm = args.sig_pk_algorithm  # hashed as written, so the quick check passes
    digest = hash_fn(payload + sig.trailer()).digest()
    sig.hash_left = digest[:2]
    sig.values = signer.sign_digest(args.hash, digest)
    if malformed:
        if args.tamper_hash_left:
            sig.hash_left = bytes(b ^ 0xFF for b in sig.hash_left)
        if args.tamper_value:
            sig.values[-1] ^= 1 << 8
        if args.sig_mpis is not None:
            return openpgp.packet(openpgp.TAG_SIGNATURE, sig.body(bytes.fromhex(args.sig_mpis)),
                                  args.form)
    return openpgp.packet(openpgp.TAG_SIGNATURE, sig.body(), args.form)


def one_pass(args, signer, malformed):
    hash_id = openpgp.HASHES[args.hash][0]
    key_id = signer.public.key_id()
    if malformed and args.onepass_hash_id is not None:
        hash_id = args.onepass_hash_id
    if malformed and args.onepass_keyid:
        key_id = bytes.fromhex(args.onepass_keyid)
    body = openpgp.one_pass(DATA_SIG_TYPE, hash_id, signer.public.algorithm, key_id)
    if malformed and args.onepass_length is not None:
        body = body[:args.onepass_length]
    return openpgp.packet(openpgp.TAG_ONE_PASS, body, args.form)


def apply_form(args):
    """Fills the switches left unset with the defaults of the chosen form."""
    catalogue = args.catalogue
    for name, plain, in_catalogue in (("form", "new", "old"), ("sig_version", 4, 3),
                                      ("hash", "sha256", "sha1")):
        if getattr(args, name) is None:
            setattr(args, name, in_catalogue if catalogue else plain)
    if catalogue and (args.root or args.also):
        raise ValueError("a catalogue carries one signature and no certificate")


def build(args, payload):
    apply_form(args)
    signer = KeyPair.load(args.signer)
    if args.catalogue and signer.public.algorithm != openpgp.PK_DSA:
        raise ValueError("catalogues are signed with a DSA key")
    root = KeyPair.load(args.root) if args.root else None
    also = KeyPair.load(args.also) if args.also else None
    also_root = KeyPair.load(args.also_root) if args.also_root else None
    payload2 = payload[::-1]
    if args.payload2:
        with open(args.payload2, "rb") as f:
            payload2 = f.read()
    name = args.name.encode()
    default_layout = "literal,sig" if args.catalogue else "onepass,literal,sig"
    layout = args.layout or ("cert," + default_layout if root else default_layout)

    # Signatures cover the last literal packet of the layout.
    tokens = layout.split(",")
    literals = [t for t in tokens if t in ("literal", "literal2")]
    signed = payload2 if literals and literals[-1] == "literal2" else payload
    sent = bytearray(payload)
    if args.tamper_payload:
        if not sent:
            raise ValueError("--tamper-payload needs a payload")
        sent[0] ^= 0xFF
    literal_name = args.literal_name.encode()

    def need(key, what):
        if key is None:
            raise ValueError("layout item %s needs its key" % what)
        return key

    out = bytearray()
    for token in tokens:
        if token == "cert":
            out += certificate(args, signer, need(root, token), name)
        elif token == "cert2":
            out += certificate(args, need(also, token), need(also_root, token), name)
        elif token == "onepass":
            out += one_pass(args, signer, True)
        elif token == "onepass2":
            out += one_pass(args, need(also, token), False)
        elif token == "literal":
            out += openpgp.packet(openpgp.TAG_LITERAL,
                                  openpgp.literal(bytes(sent), literal_name), args.form)
        elif token == "literal2":
            out += openpgp.packet(openpgp.TAG_LITERAL,
                                  openpgp.literal(payload2, literal_name), args.form)
        elif token == "sig":
            out += data_signature(args, signer, signed, True)
        elif token == "sig2":
            out += data_signature(args, need(also, token), signed, False)
        elif token == "marker":
            out += openpgp.packet(openpgp.TAG_MARKER, b"PGP", args.form)
        else:
            raise ValueError("unknown layout item %s" % token)
    return bytes(out)
