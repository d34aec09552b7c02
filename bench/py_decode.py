#!/usr/bin/python3
"""What an integrator would write instead of the relay's decode, in Python.

Cleans a Voucher Register reply as the relay does (numeric character
references deleted, characters XML does not allow dropped, invalid UTF-8
replaced), parses it with ElementTree or lxml, extracts every voucher's
fields (REMOTEID from the attribute or the element, number, type, date,
GUID, narration, party, action, the ERP key from the key lists or any
TORVERPKEY below the voucher) and scans them for the probe voucher, as the
duplicate and confirmation scans do.

    py_decode.py FILE ROUNDS NUMBER TYPE UUID

Prints "time etree WALL CPU" and "time lxml WALL CPU" (seconds) once per
round; CPU is the process's own processor time.
"""

import re
import sys
import time
import xml.etree.ElementTree as ET

from lxml import etree as LET

NUMERIC_REF = re.compile(r"&#x?[0-9a-fA-F]+;")
NOT_XML_CHAR = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")
UDF = "{TallyUDF}"


def clean(data):
    text = data.decode("utf-8", errors="replace")
    text = NUMERIC_REF.sub("", text)
    text = NOT_XML_CHAR.sub("", text)
    return text.encode("utf-8")


def text_of(v, tag):
    e = v.find(tag)
    return "" if e is None or e.text is None else e.text


def erp_key(v):
    for list_tag, key_tag in (("TORVERPKEY.LIST", "TORVERPKEY"),
                              (UDF + "TORVERPKEY.LIST", UDF + "TORVERPKEY")):
        for lst in v.findall(list_tag):
            for k in lst.findall(key_tag):
                if k.text and k.text.strip():
                    return k.text.strip()
    for tag in ("TORVERPKEY", UDF + "TORVERPKEY"):
        e = v.find(".//" + tag)
        if e is not None:
            return (e.text or "").strip()
    return ""


def extract(root):
    out = []
    for v in root.iter("VOUCHER"):
        rid = (v.get("REMOTEID") or "").strip() or text_of(v, "REMOTEID").strip()
        out.append((
            rid,
            text_of(v, "VOUCHERNUMBER"),
            text_of(v, "VOUCHERTYPENAME"),
            text_of(v, "DATE"),
            text_of(v, "GUID"),
            text_of(v, "NARRATION"),
            text_of(v, "PARTYNAME"),
            v.get("ACTION") or "",
            erp_key(v),
        ))
    return out


def scan(vouchers, number, vtype, uuid):
    """The duplicate scan and the confirmation scan over the same list."""
    conflict = None
    confirmed = False
    for rid, num, typ, *_ in vouchers:
        num, typ = num.strip(), typ.strip()
        if num != number or typ.casefold() != vtype.casefold():
            continue
        if rid == uuid:
            confirmed = True
        elif rid and conflict is None:
            conflict = rid
    return conflict, confirmed


def run_etree(data, probe):
    root = ET.fromstring(clean(data))
    return scan(extract(root), *probe)


def run_lxml(data, probe):
    root = LET.fromstring(clean(data), parser=LET.XMLParser(huge_tree=True))
    return scan(extract(root), *probe)


def main():
    path, rounds = sys.argv[1], int(sys.argv[2])
    probe = tuple(sys.argv[3:6])
    with open(path, "rb") as f:
        data = f.read()
    runs = [("etree", run_etree), ("lxml", run_lxml)]
    for r in range(rounds):
        for name, fn in runs[r % 2:] + runs[:r % 2]:
            t0, c0 = time.perf_counter(), time.process_time()
            conflict, confirmed = fn(data, probe)
            wall, cpu = time.perf_counter() - t0, time.process_time() - c0
            if conflict is not None or not confirmed:
                sys.exit(f"{name}: probe voucher not confirmed ({conflict}, {confirmed})")
            print(f"time {name} {wall:.6f} {cpu:.6f}", flush=True)


if __name__ == "__main__":
    main()
