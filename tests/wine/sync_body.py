#!/usr/bin/python3
"""Prints the JSON body of a voucher sync: the sample sales invoice
(samples/sales-invoice.json) under another uuid and voucher number, to a
party of the simulator's demo company (data/demo-company.json).

    sync_body.py UUID NUMBER
"""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "..", "..", "samples", "sales-invoice.json"), encoding="utf-8") as f:
    body = json.load(f)
uuid, number = sys.argv[1], sys.argv[2]
body["push_xml"] = (body["push_xml"].replace(body["uuid"], uuid)
                    .replace(body["voucher_number"], number)
                    .replace("Kiran Stores", "Acme Retail Pvt Ltd"))
body["uuid"], body["voucher_number"] = uuid, number
sys.stdout.buffer.write(json.dumps(body, ensure_ascii=False).encode("utf-8"))
