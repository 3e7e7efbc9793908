#!/usr/bin/python3
"""Compares the descriptors of schema/defs with the independent transcription
in declarations.txt, member by member: a type's kind, id, record keys in
order with their kinds and inline capacities, array elements and bounds,
typedef targets and capacities. Differences name the type and the key, never
a value. The self-test doctors a copy of the descriptors and checks that each
kind of slip is reported."""

import copy
import glob
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gen"))

from sgparse import parse_file  # noqa: E402

TRANSCRIPTION = os.path.join(HERE, "declarations.txt")
DEFS = sorted(glob.glob(os.path.join(HERE, "..", "defs", "*.def")))

# Where the written declarations disagree with the records' defining
# declarations, the descriptors follow the latter: a record name and the
# Int64 key of the kernel-service general records.
SETTLED_NAMES = {"XwatOndemandConfigRec": "XwatScanOndemandConfigRec"}
SETTLED_KEYS = {"ZOREV": "ZWAID"}


def load(paths):
    errors = []
    decls = []
    for path in paths:
        decls += parse_file(path, errors)
    if errors:
        raise AssertionError("\n".join(str(e) for e in errors))
    return {d.name: d for d in decls}


def settled(name):
    return SETTLED_NAMES.get(name, name)


def compare_record(name, want, have):
    faults = []
    keys = [SETTLED_KEYS.get(m.key, m.key) for m in want.members]
    have_keys = [m.key for m in have.members]
    for key in keys:
        if key not in have_keys:
            faults.append(f"{name}: key '{key}' missing")
    for key in have_keys:
        if key not in keys:
            faults.append(f"{name}: key '{key}' not declared")
    common = [k for k in keys if k in have_keys]
    if common != [k for k in have_keys if k in keys]:
        have_common = [k for k in have_keys if k in keys]
        first = next(i for i, (a, b) in enumerate(zip(common, have_common)) if a != b)
        faults.append(f"{name}: key '{common[first]}' out of order (descriptor has '{have_common[first]}' there)")
    by_key = {m.key: m for m in have.members}
    for m, key in zip(want.members, keys):
        h = by_key.get(key)
        if h is None:
            continue
        if settled(m.type) != h.type:
            faults.append(f"{name}: key '{key}' kind {h.type}, declared {m.type}")
        if m.cap != h.cap:
            faults.append(f"{name}: key '{key}' capacity {h.cap}, declared {m.cap}")
    return faults


def compare(transcribed, descriptors):
    """Every difference, one line each, naming type and key."""
    faults = []
    for name, want in transcribed.items():
        kept = settled(name)
        have = descriptors.get(kept)
        if have is None:
            faults.append(f"{kept}: no descriptor")
            continue
        if want.keyword != have.keyword:
            faults.append(f"{kept}: described as {have.keyword}, declared {want.keyword}")
            continue
        if want.type_id != have.type_id:
            faults.append(f"{kept}: type id {have.type_id}, declared {want.type_id}")
        if want.keyword == "record":
            faults += compare_record(kept, want, have)
        elif settled(want.target) != have.target:
            faults.append(f"{kept}: stands on {have.target}, declared {want.target}")
        if want.keyword == "typedef" and want.cap != have.cap:
            faults.append(f"{kept}: capacity {have.cap}, declared {want.cap}")
        if want.keyword == "array" and (have.min_count, have.max_count) != (0, None):
            faults.append(f"{kept}: count bounded, declared unbounded")
    return faults


class Declarations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.transcribed = load([TRANSCRIPTION])
        cls.descriptors = load(DEFS)

    def test_descriptors_agree_with_the_transcription(self):
        self.assertGreater(len(self.transcribed), 400)
        self.assertEqual(compare(self.transcribed, self.descriptors), [])

    def doctored(self, name):
        descriptors = dict(self.descriptors)
        descriptors[name] = copy.deepcopy(descriptors[name])
        return descriptors, descriptors[name]

    def assert_reported(self, descriptors, *expected):
        faults = compare(self.transcribed, descriptors)
        for line in expected:
            self.assertIn(line, faults)

    def test_each_slip_is_reported_with_type_and_key(self):
        d, rec = self.doctored("SwatEnabledRoot2Rec")
        rec.members[3].key = "SpamSubjectPrefx"
        self.assert_reported(d, "SwatEnabledRoot2Rec: key 'SpamSubjectPrefix' missing",
                             "SwatEnabledRoot2Rec: key 'SpamSubjectPrefx' not declared")

        d, rec = self.doctored("EnabledRoot18Rec")
        rec.members[2].type = "UInt32"
        self.assert_reported(d, "EnabledRoot18Rec: key 'ListeningPort' kind UInt32, declared UInt16")

        d, rec = self.doctored("ApprovedIPListRootRec")
        rec.members[7], rec.members[8] = rec.members[8], rec.members[7]
        self.assert_reported(d, "ApprovedIPListRootRec: key 'ApprovedDomainToIpList' out of order "
                                "(descriptor has 'BlockedDomainToIPList' there)")

        d, rec = self.doctored("WriteLogSynchoRootRulesItemRec")
        next(m for m in rec.members if m.key == "FileType").cap = 512
        self.assert_reported(d, "WriteLogSynchoRootRulesItemRec: key 'FileType' capacity 512, declared 1024")

        d, rec = self.doctored("ZkrnCFGRootZkrnCFG4Rec")
        next(m for m in rec.members if m.key == "ZWAID").key = "ZOREV"
        self.assert_reported(d, "ZkrnCFGRootZkrnCFG4Rec: key 'ZWAID' missing")

        d, text = self.doctored("String2048Alias6")
        text.cap = 2047
        self.assert_reported(d, "String2048Alias6: capacity 2047, declared 2048")

        d, alias = self.doctored("ProfileRoot10Alias3")
        alias.target = "ProfileRoot11Rec"
        self.assert_reported(d, "ProfileRoot10Alias3: stands on ProfileRoot11Rec, declared ProfileRoot10Rec")

        d, array = self.doctored("ExcludedProcessesArray")
        array.type_id = None
        array.max_count = 1
        self.assert_reported(d, "ExcludedProcessesArray: type id None, declared 1659184950",
                             "ExcludedProcessesArray: count bounded, declared unbounded")

    def test_reports_name_keys_never_values(self):
        d, rec = self.doctored("PermanentIconEnabledRootRec")
        rec.members[1].type = "UInt32"
        faults = compare(self.transcribed, d)
        self.assertEqual(faults, ["PermanentIconEnabledRootRec: key 'SETTINGS_ADMIN_PASSWORD' kind UInt32, declared String"])


if __name__ == "__main__":
    unittest.main()
