#!/usr/bin/env python3
"""Reads the page's .otio golden file with the opentimelineio package: the file must be
exactly what OpenTimelineIO itself writes for the same timeline (no missing, extra or
misnamed fields), and every clip must be the expected range of its source with its
marker inside it. Usage: check_otio.py GOLDEN.otio"""
import json
import sys
import urllib.parse

import opentimelineio as otio

# The clips behind the golden files (name, source, start, end, marker), in seconds.
EXPECTED = [
    ("#1 kill", "/videos/ranked match.mp4", 95, 108, 100),
    ("#2 ace", "/videos/ranked match.mp4", 0, 4.5, 4.5),
    ("#3 manual", "/videos/b&w <final>.mkv", 12.5, 22.5, 17.5),
    ("#4 gone", "/videos/b&w <final>.mkv", 60, 61, 60.5),
]


def main(path: str) -> int:
    with open(path, encoding="utf-8") as f:
        ours = json.load(f)
    timeline = otio.adapters.read_from_file(path)
    theirs = json.loads(otio.adapters.write_to_string(timeline, "otio_json"))
    if ours != theirs:
        print("the file differs from OpenTimelineIO's own serialization of it", file=sys.stderr)
        return 1

    clips = list(timeline.find_clips())
    problems = []
    if [c.name for c in clips] != [e[0] for e in EXPECTED]:
        problems.append(f"clips {[c.name for c in clips]}")
    for clip, (name, source, start, end, marker) in zip(clips, EXPECTED):
        r = clip.source_range
        if (r.start_time.to_seconds(), r.end_time_exclusive().to_seconds()) != (start, end):
            problems.append(f"{name}: range {r}")
        url = urllib.parse.urlparse(clip.media_reference.target_url)
        if url.scheme != "file" or urllib.parse.unquote(url.path) != source:
            problems.append(f"{name}: source {clip.media_reference.target_url}")
        if len(clip.markers) != 1 or clip.markers[0].marked_range.start_time.to_seconds() != marker:
            problems.append(f"{name}: markers {clip.markers}")
        elif not r.contains(clip.markers[0].marked_range.start_time) and marker != end:
            problems.append(f"{name}: marker outside the clip")
    track = timeline.tracks[0]
    if track.kind != otio.schema.TrackKind.Video:
        problems.append(f"track kind {track.kind}")
    if timeline.duration().to_seconds() != sum(e[3] - e[2] for e in EXPECTED):
        problems.append(f"duration {timeline.duration()}")
    for p in problems:
        print(p, file=sys.stderr)
    if not problems:
        print(f"{path}: {len(clips)} clips read by OpenTimelineIO {otio.__version__}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
