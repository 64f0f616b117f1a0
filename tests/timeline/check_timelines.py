#!/usr/bin/env python3
"""Timelines true to their sources, read back with OpenTimelineIO and its adapters.

Makes small videos with FFmpeg (60 fps, 29.97 fps and a third picture size), has the
program's writers (the helper WRITER, the code path of "write_timeline" and the batch)
write .otio, .fcpxml and .edl timelines of clips in them, and reads every file back with
OpenTimelineIO: each clip's range and marker must come back exact to the frame at the
source's own rate, each source's length and picture as the file has them.

Usage: check_timelines.py WRITER WORKDIR"""
import json
import os
import subprocess
import sys
import urllib.parse
import xml.etree.ElementTree as ET
from fractions import Fraction

import opentimelineio as otio

# The sources: name, frame rate, picture, frame count.
SOURCES = {
    "sixty": ("sixty fps.mp4", Fraction(60), (640, 360), 5400),  # 90 s
    "ntsc": ("ntsc 29.97.mkv", Fraction(30000, 1001), (320, 240), 2700),  # 90.09 s
    "other": ("other size.mp4", Fraction(60), (480, 270), 600),  # 10 s
}

# Clips: source, start, end, trigger, seconds before (None: marker in the middle).
CLIPS = [
    ("kill", 12.25, 20.5, 5),
    ("ace", 0, 4.5, 7.5),  # the marker is kept at the clip's end
    ("manual", 40.1, 50.75, 5),
    ("ping", 77.7, 89.8, None),
]

CASES = {
    # name: the source of each clip, in order
    "sixty": ["sixty"] * 4,
    "ntsc": ["ntsc"] * 4,
    # Two sources of one rate and two sizes, then one of another rate.
    "mixed": ["sixty", "other", "ntsc", "sixty"],
}


def frames(seconds, rate):
    # The writers' rounding (halves up); no clip time here lies near a half frame.
    exact = Fraction(seconds) * rate
    assert abs(abs(exact - round(exact)) - Fraction(1, 2)) > Fraction(1, 100), f"{seconds} s is near a half frame"
    return int(exact + Fraction(1, 2)) if exact >= 0 else round(exact)


def make_sources(workdir):
    paths = {}
    for key, (name, rate, (w, h), count) in SOURCES.items():
        path = os.path.join(workdir, name)
        paths[key] = path
        if os.path.exists(path):
            continue
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             f"color=c=gray:s={w}x{h}:r={rate.numerator}/{rate.denominator}",
             "-frames:v", str(count), "-c:v", "libx264", "-preset", "ultrafast", "-g", "600", path + ".part.mkv"],
            check=True)
        # Named after the container last, so a half-written fixture is never taken.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path + ".part.mkv", "-c", "copy", path], check=True)
        os.remove(path + ".part.mkv")
    return paths


def expected_clips(case, paths):
    out = []
    for (trigger, start, end, before), key in zip(CLIPS[: len(CASES[case])], CASES[case]):
        _, rate, size, count = SOURCES[key]
        assert end <= count / rate, f"clip {trigger} lies past the end of {key}"
        marker = (start + end) / 2 if before is None else min(max(start + before, start), end)
        out.append({
            "source": paths[key], "rate": rate, "size": size, "count": count, "trigger": trigger,
            "start": frames(start, rate), "end": frames(end, rate), "marker": frames(marker, rate),
            "request": {"inputPath": paths[key], "start": start, "end": end, "triggerId": trigger,
                        **({} if before is None else {"secondsBefore": before})},
        })
    return out


class Problems(list):
    def reading(self, path, check, *args):
        """Runs `check`; a file the adapter cannot read is one problem, said with its reason."""
        try:
            check(path, *args)
        except Exception as e:  # noqa: BLE001 - any failure to read is the finding
            self.append(f"{path}: could not be read: {type(e).__name__}: {e}")

    def frame(self, what, time, rate, want):
        """`time` must be a whole number of frames of `rate`, and that number `want`."""
        value = Fraction(time.value) * Fraction(rate) / Fraction(time.rate).limit_denominator(10**6)
        if value != round(value) or round(value) != want:
            self.append(f"{what}: {time} is frame {float(value)} at {float(rate)} fps, want frame {want}")


def check_otio(path, clips, problems):
    timeline = otio.adapters.read_from_file(path)
    read = list(timeline.find_clips())
    if [c.name for c in read] != [f"#{i + 1} {c['trigger']}" for i, c in enumerate(clips)]:
        problems.append(f"{path}: clips {[c.name for c in read]}")
    for clip, want in zip(read, clips):
        what = f"{path} {clip.name}"
        r = clip.source_range
        if abs(r.start_time.rate - float(want["rate"])) > 1e-9:
            problems.append(f"{what}: rate {r.start_time.rate}, want {float(want['rate'])}")
        problems.frame(what + " start", r.start_time, want["rate"], want["start"])
        problems.frame(what + " end", r.end_time_exclusive(), want["rate"], want["end"])
        if len(clip.markers) != 1:
            problems.append(f"{what}: markers {clip.markers}")
        else:
            problems.frame(what + " marker", clip.markers[0].marked_range.start_time, want["rate"], want["marker"])
        ref = clip.media_reference
        if urllib.parse.unquote(urllib.parse.urlparse(ref.target_url).path) != want["source"]:
            problems.append(f"{what}: source {ref.target_url}")
        if ref.available_range is None:
            problems.append(f"{what}: no available range")
        else:
            problems.frame(what + " source start", ref.available_range.start_time, want["rate"], 0)
            problems.frame(what + " source length", ref.available_range.duration, want["rate"], want["count"])
        bounds = ref.available_image_bounds
        if bounds is None or (bounds.max.x - bounds.min.x, bounds.max.y - bounds.min.y) != want["size"]:
            problems.append(f"{what}: image bounds {bounds}, want {want['size']}")


def exact_fcpx_arithmetic(adapter):
    """The FCPXML adapter's own time helpers truncate: the frame rate to a whole number
    (29.97 to 29) and every time to the frame below (float(3003000)/30000*29.97 ...).
    These take the same attributes exactly; everything else stays the adapter's."""
    def rate_of(fps):
        return Fraction(fps).limit_denominator(10**6)

    def to_rational_time(rational_number, fps):
        seconds = Fraction(0) if rational_number in ("0s", None) else Fraction(rational_number[:-1])
        return otio.opentime.RationalTime(float(seconds * rate_of(fps)), fps)

    def format_frame_rate(self, format_id):
        total, rate = self._format_frame_duration(format_id)
        return float(Fraction(int(rate), int(total)))

    def number_of_frames(self, time_value, format_id):
        if time_value in ("0s", None):
            return 0
        total, rate = self._format_frame_duration(format_id)
        return int(Fraction(time_value[:-1]) * Fraction(int(rate), int(total)))

    adapter.to_rational_time = to_rational_time
    adapter.FcpxXml._format_frame_rate = format_frame_rate
    adapter.FcpxXml._number_of_frames = number_of_frames


def read_fcpxml_clips(path):
    # The library's event, holding the project's timeline.
    event = otio.adapters.read_from_file(path, adapter_name="fcpx_xml")
    timelines = [t for t in event if isinstance(t, otio.schema.Timeline)]
    return list(timelines[0].find_clips()) if len(timelines) == 1 else []


def check_fcpxml_clips(path, read, clips, problems, markers=True):
    if [c.name for c in read] != [f"#{i + 1} {c['trigger']}" for i, c in enumerate(clips)]:
        problems.append(f"{path}: clips {[c.name for c in read]}")
    for clip, want in zip(read, clips):
        what = f"{path} {clip.name}"
        problems.frame(what + " start", clip.source_range.start_time, want["rate"], want["start"])
        if want["rate"] == clips[0]["rate"]:
            problems.frame(what + " end", clip.source_range.end_time_exclusive(), want["rate"], want["end"])
        else:
            # A clip of another rate lasts whole frames of the sequence (its duration is in
            # the sequence's time): its end is the nearest sequence frame to its own.
            end = Fraction(clip.source_range.end_time_exclusive().to_seconds())
            if abs(end - want["end"] / want["rate"]) > 1 / (2 * clips[0]["rate"]) + Fraction(1, 10**6):
                problems.append(f"{what}: ends at {float(end)} s, want {float(want['end'] / want['rate'])} s "
                                f"to the sequence's frame")
        # The adapter times markers in the sequence's format, true only where the source has it.
        if markers:
            if len(clip.markers) != 1:
                problems.append(f"{what}: markers {clip.markers}")
            else:
                problems.frame(what + " marker", clip.markers[0].marked_range.start_time, want["rate"], want["marker"])
        ref = clip.media_reference
        if urllib.parse.unquote(urllib.parse.urlparse(ref.target_url).path) != want["source"]:
            problems.append(f"{what}: source {ref.target_url}")
        problems.frame(what + " source length", ref.available_range.duration, want["rate"], want["count"])


def check_fcpxml_resources(path, clips, problems):
    """One format per distinct source format, each asset in its source's, the sequence in
    the first clip's."""
    root = ET.parse(path).getroot()
    formats = {f.get("id"): (Fraction(f.get("frameDuration")[:-1]), (int(f.get("width")), int(f.get("height"))))
               for f in root.findall("./resources/format")}
    wanted = {(1 / c["rate"], c["size"]) for c in clips}
    if sorted(formats.values()) != sorted(wanted):
        problems.append(f"{path}: formats {formats}, want one of each of {wanted}")
    for clip in clips:
        asset = next((a for a in root.findall("./resources/asset")
                      if urllib.parse.unquote(a.get("src")) == "file://" + clip["source"]), None)
        if asset is None:
            problems.append(f"{path}: no asset for {clip['source']}")
            continue
        if formats.get(asset.get("format")) != (1 / clip["rate"], clip["size"]):
            problems.append(f"{path}: asset {asset.get('id')} in format {asset.get('format')}")
    sequence = root.find("./library/event/project/sequence")
    if formats.get(sequence.get("format")) != (1 / clips[0]["rate"], clips[0]["size"]):
        problems.append(f"{path}: sequence in format {sequence.get('format')}")


def check_edl(path, clips, problems):
    rate = clips[0]["rate"]
    timeline = otio.adapters.read_from_file(path, adapter_name="cmx_3600", rate=float(rate))
    # "AA/V" events: the picture's track, beside the sound's.
    track = timeline.video_tracks()[0]
    read = list(track.find_clips())
    if len(read) != len(clips):
        problems.append(f"{path}: {len(read)} clips")
    # The list's record side starts at 01:00:00:00; markers ("LOC") are on the record side.
    record_start = otio.opentime.from_timecode("01:00:00:00", float(rate))
    for clip, want in zip(read, clips):
        what = f"{path} {want['trigger']}"
        r = clip.source_range
        problems.frame(what + " start", r.start_time, rate, want["start"])
        problems.frame(what + " end", r.end_time_exclusive(), rate, want["end"])
        if clip.name != os.path.basename(want["source"]):
            problems.append(f"{what}: clip name {clip.name}")
        if len(clip.markers) != 1:
            problems.append(f"{what}: markers {clip.markers}")
            continue
        at = clip.markers[0].marked_range.start_time - record_start - track.range_of_child(clip).start_time
        problems.frame(what + " marker", at + r.start_time, rate, want["marker"])


def main(writer, workdir):
    workdir = os.path.abspath(workdir)
    os.makedirs(workdir, exist_ok=True)
    paths = make_sources(workdir)
    problems = Problems()
    fcpxml = []  # (path, clips, whether the markers are comparable)
    for case in CASES:
        clips = expected_clips(case, paths)
        outputs = [os.path.join(workdir, f"{case}.{ext}") for ext in ("otio", "fcpxml", "edl")]
        request = os.path.join(workdir, f"{case}.json")
        with open(request, "w", encoding="utf-8") as f:
            json.dump({"clips": [c["request"] for c in clips], "outputs": outputs}, f)
        subprocess.run([writer, request], check=True)
        otio_path, fcpxml_path, edl_path = outputs
        problems.reading(otio_path, check_otio, clips, problems)
        problems.reading(fcpxml_path, check_fcpxml_resources, clips, problems)
        single_rate = len({c["rate"] for c in clips}) == 1
        # One rate for a whole EDL: only a list of one source rate comes back exact.
        if single_rate:
            problems.reading(edl_path, check_edl, clips, problems)
        fcpxml.append((fcpxml_path, clips, single_rate))

    # FCPXML: first as the adapter reads it, then with its time arithmetic made exact.
    adapter = otio.adapters.from_name("fcpx_xml").module()  # the module the plug-in system loaded
    as_published = Problems()
    def check_fcpxml(path, clips, single_rate, into):
        check_fcpxml_clips(path, read_fcpxml_clips(path), clips, into, markers=single_rate)

    for path, clips, single_rate in fcpxml:
        as_published.reading(path, check_fcpxml, clips, single_rate, as_published)
    if as_published:
        print(f"otio-fcpx-xml-adapter's own arithmetic is {len(as_published)} times off the frame "
              f"(it truncates rates and times), for example: {as_published[0]}; reading again with exact arithmetic")
        exact_fcpx_arithmetic(adapter)
        for path, clips, single_rate in fcpxml:
            problems.reading(path, check_fcpxml, clips, single_rate, problems)

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} problems", file=sys.stderr)
        return 1
    print(f"{len(CASES)} timelines in three formats read back exact by OpenTimelineIO {otio.__version__}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
