#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the SPDX 2.3 bill of materials of the container image (JSON).

Every package of the image is one SPDX package: its name, version, supplier
(the Debian maintainer), its package URL and the SHA-256 of the .deb it came
from (deploy/image.lock; the project's own package hashed here). The image
itself is the package the document describes, and it contains the others.
Everything comes from the files given, so the same image gives the same bytes.

Usage: image-sbom.py --status DIR --lock FILE --deb CALC.deb --created TIME
                     --revision COMMIT --source URL --license SPDX-ID
"""
import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse


def status_files(directory):
    """The fields of each status file in DIRECTORY, by package name."""
    packages = {}
    for name in sorted(os.listdir(directory)):
        fields = {}
        key = None
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line[:1] in (" ", "\t") and key:
                    fields[key] += "\n" + line.strip()
                elif ":" in line:
                    key, value = line.split(":", 1)
                    fields[key] = value.strip()
        packages[fields["Package"]] = fields
    return packages


def supplier(maintainer):
    match = re.fullmatch(r"(.*?)\s*<(.*)>", maintainer)
    if match:
        return f"Organization: {match.group(1)} ({match.group(2)})"
    return f"Organization: {maintainer}"


def spdx_id(name):
    return "SPDXRef-Package-deb-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("status", "lock", "deb", "created", "revision", "source", "license"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    locked = {}
    with open(args.lock, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, version, arch, archive, path, checksum = line.split()
            locked[name] = {"version": version, "arch": arch, "archive": archive,
                            "path": path, "sha256": checksum}
    with open(args.deb, "rb") as f:
        calc_sha256 = hashlib.sha256(f.read()).hexdigest()

    packages = status_files(args.status)
    calc = packages["calc"]
    image_id = "SPDXRef-Image"
    spdx_packages = [{
        "SPDXID": image_id,
        "name": "calc",
        "versionInfo": calc["Version"],
        "primaryPackagePurpose": "CONTAINER",
        "supplier": supplier(calc["Maintainer"]),
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "description": "The container image of calc, built by scripts/image.sh",
        "sourceInfo": f"built from commit {args.revision} of {args.source}",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": image_id}]
    for name, fields in sorted(packages.items()):
        version = fields["Version"]
        arch = fields["Architecture"]
        purl = "pkg:deb/debian/{}@{}?arch={}&distro=debian-12".format(
            name, urllib.parse.quote(version, safe=""), arch)
        package = {
            "SPDXID": spdx_id(name),
            "name": name,
            "versionInfo": version,
            "supplier": supplier(fields["Maintainer"]),
            "filesAnalyzed": False,
            "licenseConcluded": "NOASSERTION",
            "copyrightText": "NOASSERTION",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl}],
        }
        if name == "calc":
            package.update(downloadLocation="NOASSERTION", licenseDeclared=args.license,
                           checksums=[{"algorithm": "SHA256", "checksumValue": calc_sha256}],
                           sourceInfo=f"commit {args.revision} of {args.source}")
        else:
            lock = locked.get(name)
            if lock is None or lock["version"] != version:
                sys.exit(f"{name} {version} is in the image but not in {args.lock}")
            # Where it was fetched is the builder's mirror; what it is, its
            # package URL and checksum say.
            package.update(downloadLocation="NOASSERTION", licenseDeclared="NOASSERTION",
                           sourceInfo=f"the {lock['archive']} archive, {lock['path']}",
                           checksums=[{"algorithm": "SHA256", "checksumValue": lock["sha256"]}])
        if fields.get("Homepage"):
            package["homepage"] = fields["Homepage"]
        spdx_packages.append(package)
        relationships.append({"spdxElementId": image_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": spdx_id(name)})

    # Unique for each set of packages: the commit and every package's checksum.
    digest = hashlib.sha256(json.dumps(spdx_packages, sort_keys=True).encode()).hexdigest()
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"calc-{calc['Version']}-image",
        "documentNamespace": f"https://calc.invalid/spdx/calc-{calc['Version']}-{digest}",
        "creationInfo": {"created": args.created, "creators": ["Tool: calc-scripts/image.sh"]},
        "packages": spdx_packages,
        "relationships": relationships,
    }
    json.dump(document, sys.stdout, indent=2, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
