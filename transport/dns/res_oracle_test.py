#!/usr/bin/python3
"""Cross-checks the resolver's wire layer against dnspython: replies built
by dnspython must parse into the records dnspython reads from the same
bytes, and queries we build must read as the intended question."""
import subprocess
import sys
import unittest

import dns.flags
import dns.inet
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

PROBE = sys.argv.pop(1)


def probe(*args, data=b""):
    out = subprocess.run([PROBE, *map(str, args)], input=data, capture_output=True, check=True)
    return out.stdout.decode().splitlines()


def text(name):
    return name.to_text(omit_final_dot=True)


def expected_lines(wire):
    """The probe's output for wire, derived from dnspython's own reading."""
    msg = dns.message.from_wire(wire)
    qtype = msg.question[0].rdtype
    lines = {"A": [], "AAAA": [], "MX": [], "NS": [], "SOA": [], "PTR": [], "TXT": [], "GLUE": []}
    ancount = 0
    for section, is_additional in ((msg.answer, False), (msg.authority, False),
                                   (msg.additional, True)):
        for rrset in section:
            if section is msg.answer:
                ancount += len(rrset)
            for rd in rrset:
                t = rd.rdtype
                if t == dns.rdatatype.A:
                    if is_additional:
                        lines["GLUE"].append(f"GLUE {text(rrset.name)} {rd.address}")
                    else:
                        lines["A"].append(f"A {rd.address}")
                elif t == dns.rdatatype.AAAA:
                    lines["AAAA"].append("AAAA " + dns.inet.inet_pton(dns.inet.AF_INET6,
                                                                      rd.address).hex())
                elif t == dns.rdatatype.MX:
                    lines["MX"].append(f"MX {rd.preference} {text(rd.exchange)}")
                elif t == dns.rdatatype.NS:
                    lines["NS"].insert(0, f"NS {text(rrset.name)} {text(rd.target)}")
                elif t == dns.rdatatype.SOA:
                    lines["SOA"].append(f"SOA {text(rd.mname)} {text(rd.rname)} {rd.serial} "
                                        f"{rd.refresh} {rd.retry} {rd.expire} {rd.minimum}")
                elif t == dns.rdatatype.PTR:
                    lines["PTR"].append(f"PTR {text(rd.target)}")
                elif t == dns.rdatatype.TXT:
                    lines["TXT"].append("TXT " + b"".join(rd.strings).hex())
    own = {dns.rdatatype.A: "A", dns.rdatatype.AAAA: "AAAA", dns.rdatatype.MX: "MX",
           dns.rdatatype.NS: "NS", dns.rdatatype.PTR: "PTR", dns.rdatatype.TXT: "TXT"}
    rc = ancount
    if qtype in own and not lines[own[qtype]]:
        rc = 0
    out = [f"rc {rc}", f"rcode {msg.rcode()}"]
    for kind in ("A", "AAAA", "MX", "NS", "SOA", "PTR", "TXT", "GLUE"):
        out += lines[kind]
    return out


def response(qname, qtype, answers=(), authority=(), additional=(), rcode=dns.rcode.NOERROR,
             qid=4660):
    query = dns.message.make_query(qname, qtype)
    query.id = qid
    msg = dns.message.make_response(query)
    msg.set_rcode(rcode)
    for section, rrsets in ((msg.answer, answers), (msg.authority, authority),
                            (msg.additional, additional)):
        for name, ttl, rdtype, datas in rrsets:
            section.append(dns.rrset.from_text_list(name + ".", ttl, "IN", rdtype, datas))
    return msg.to_wire()


class ReplyOracle(unittest.TestCase):
    def check(self, qname, qtype, wire):
        got = probe("parse", qname, dns.rdatatype.from_text(qtype), 4660, data=wire)
        self.assertEqual(got, expected_lines(wire))
        return got

    def test_a(self):
        got = self.check("www.example.org", "A", response(
            "www.example.org", "A", [("www.example.org", 300, "A", ["192.0.2.1", "192.0.2.7"])]))
        self.assertEqual(got[0], "rc 2")

    def test_aaaa(self):
        self.check("v6.example.org", "AAAA", response(
            "v6.example.org", "AAAA", [("v6.example.org", 60, "AAAA", ["2001:db8::1", "fe80::"])]))

    def test_mx_compressed(self):
        self.check("example.org", "MX", response(
            "example.org", "MX",
            [("example.org", 60, "MX", ["10 mail.example.org.", "20 backup.mail.example.org."])]))

    def test_ns_with_glue(self):
        wire = response(
            "example.org", "NS",
            answers=[("example.org", 60, "NS", ["ns1.example.org.", "ns2.example.org."])],
            additional=[("ns1.example.org", 60, "A", ["192.0.2.53"]),
                        ("ns2.example.org", 60, "A", ["192.0.2.54"])])
        got = self.check("example.org", "NS", wire)
        self.assertIn("GLUE ns1.example.org 192.0.2.53", got)

    def test_soa(self):
        self.check("example.org", "A", response(
            "example.org", "A", authority=[(
                "example.org", 60, "SOA",
                ["ns1.example.org. hostmaster.example.org. 2024010101 7200 3600 1209600 300"])]))

    def test_ptr(self):
        self.check("1.2.0.192.in-addr.arpa", "PTR", response(
            "1.2.0.192.in-addr.arpa", "PTR",
            [("1.2.0.192.in-addr.arpa", 60, "PTR", ["host.example.org."])]))

    def test_txt_of_several_strings(self):
        got = self.check("t.example.org", "TXT", response(
            "t.example.org", "TXT",
            [("t.example.org", 60, "TXT", ['"ab" "cd" "" "e f"', '"second"'])]))
        self.assertIn("TXT " + b"abcde f".hex(), got)

    def test_nxdomain(self):
        got = self.check("missing.example.org", "A", response(
            "missing.example.org", "A", rcode=dns.rcode.NXDOMAIN, authority=[(
                "example.org", 60, "SOA", ["ns1.example.org. h.example.org. 1 2 3 4 5"])]))
        self.assertEqual(got[:2], ["rc 0", "rcode 3"])

    def test_other_question_is_refused(self):
        wire = response("other.example.org", "A",
                        [("other.example.org", 60, "A", ["192.0.2.1"])])
        got = probe("parse", "www.example.org", 1, 4660, data=wire)
        self.assertEqual(got[0], "rc -5")


class QueryOracle(unittest.TestCase):
    def test_queries_read_as_the_intended_question(self):
        for name, rdtype in (("ab.cd", "A"), ("www.Example.ORG", "AAAA"), ("example.org", "MX"),
                             ("4.3.2.1.in-addr.arpa", "PTR"), ("x" * 63 + ".org", "TXT")):
            wire = bytes.fromhex(probe("query", name, dns.rdatatype.from_text(rdtype))[0])
            msg = dns.message.from_wire(wire)
            self.assertEqual(msg.id, 0xFFFF)
            self.assertTrue(msg.flags & dns.flags.RD)
            self.assertFalse(msg.flags & dns.flags.QR)
            self.assertEqual(len(msg.question), 1)
            q = msg.question[0]
            self.assertEqual(q.name, dns.name.from_text(name))
            self.assertEqual(q.rdtype, dns.rdatatype.from_text(rdtype))
            self.assertEqual(q.rdclass, dns.rdataclass.IN)


if __name__ == "__main__":
    unittest.main()
