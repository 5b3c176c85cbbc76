#!/usr/bin/python3
"""Reads one vCard from standard input with vobject, a parser independent of ours, and prints
what a phone would take from it as JSON:

    {"valid": true, "properties": {"N": ["Doe;John"], "TEL;HOME": ["1"], ...}}

A property's key is its name with its parameter values (TEL;HOME). A structured value (N, ADR,
ORG) is its first component when the others are empty, else "<split: a|b|...>", so a value that a
stray separator split shows up in a comparison. "valid" is vobject's check of the record
against vCard 3.0 (required properties present)."""
import json
import sys

import vobject


def flatten(value):
    if isinstance(value, vobject.vcard.Name):
        parts = [value.family, value.given, value.additional, value.prefix, value.suffix]
    elif isinstance(value, vobject.vcard.Address):
        parts = [value.box, value.extended, value.street, value.city, value.region, value.code,
                 value.country]
    elif isinstance(value, list):
        parts = value
    else:
        return value
    parts = [" ".join(p) if isinstance(p, list) else p for p in parts]
    if all(p == "" for p in parts[1:]):
        return parts[0]
    return "<split: " + "|".join(parts) + ">"


def main():
    card = vobject.readOne(sys.stdin.buffer.read().decode("utf-8"))
    properties = {}
    for line in card.getChildren():
        if line.name in ("VERSION",):
            continue
        key = line.name
        values = list(line.singletonparams) + [v for vs in line.params.values() for v in vs]
        if values:
            key += ";" + ",".join(values)
        properties.setdefault(key, []).append(flatten(line.value))
    try:
        valid = bool(card.validate())
    except vobject.base.ValidateError:
        valid = False
    json.dump({"valid": valid, "properties": properties}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
