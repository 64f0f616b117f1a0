#!/usr/bin/env python3
"""Writes the job description zelvane-detect runs for a built-in configuration.

Usage: job_from_config.py CONFIG.json OUT.json

The triggers are turned into the job's triggers by the rules the page follows when it
starts a job (web/src/run/job.ts): enabled triggers only, linked triggers as children of
the trigger they are linked to, the crop in percent from the top-left corner, the first
threshold filter, the pattern prefixed with "(?ims)". "inputVideo" is left empty: the
caller fills it in, e.g. jq --arg input in.mp4 '.inputVideo = $input' OUT.json.
"""
import json
import os
import sys


def parser_config(parser):
    kind = (parser or {}).get("type", "none")
    with_pattern = kind in ("regex", "stat-tracker")
    return {"_type": kind, "regex": "(?ims)" + parser["regex"] if with_pattern else ""}


def crop_percent(crop):
    def percent(field):
        if crop.get(field + "Unit") != "%":
            raise SystemExit(f"cannot convert {field} to percent")
        return crop[field]

    x, y, width, height = percent("x"), percent("y"), percent("width"), percent("height")
    return {"x": 0, "y": 0, "width": 0, "height": 0,
            "xPercent": 100 - x if crop.get("xAnchor") == "right" else x,
            "yPercent": 100 - y if crop.get("yAnchor") == "bottom" else y,
            "widthPercent": width, "heightPercent": height}


def trigger_config(trigger):
    ai = (trigger.get("ai") or {}).get("type", "ocr")
    filters = trigger.get("filters") or []
    first = filters[0] if filters else None
    threshold = ({k: first[k] for k in ("r", "g", "b", "threshold")}
                 if first and first.get("type") == "threshold" else None)
    return {
        "id": trigger["id"],
        "ai": "tesseract" if ai == "ocr" else ai,
        "modelDir": trigger["ai"].get("modelDir", "") if ai == "tensorflow" else "",
        "matchesRequired": trigger.get("matchesRequired", 1),
        "cropFunction": crop_percent(trigger["cropFunction"]),
        "filters": [] if ai == "tensorflow" or threshold is None else [threshold],
        "parser": parser_config(trigger.get("parser")),
        "children": [],
        "debug": trigger.get("debug", False),
    }


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    triggers = [t for t in config["triggers"] if t.get("enabled", True)]
    jobs = [trigger_config(t) for t in triggers if not t.get("linkedTo")]
    for t in triggers:
        parent = next((p for p in jobs if t.get("linkedTo") and p["id"] == t["linkedTo"]), None)
        if parent is not None:
            parent["children"].append({"id": t["id"], "title": t["title"],
                                       "matchesRequired": t.get("matchesRequired", 1),
                                       "parser": parser_config(t.get("parser"))})
    job = {"inputVideo": "", "outputFolder": "", "videoWidth": 0, "videoHeight": 0,
           "saveScreenshots": False, "samplesPerSecond": 2, "triggers": jobs}
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
    tmp = sys.argv[2] + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(job, f, indent=2)
        f.write("\n")
    os.replace(tmp, sys.argv[2])


if __name__ == "__main__":
    main()
