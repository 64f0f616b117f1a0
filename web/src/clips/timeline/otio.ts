// OpenTimelineIO (.otio): the JSON serialization of a Timeline with one video track.
import { fileUrl, frames, type Timeline } from "./model";

const time = (value: number, rate: number) => ({ OTIO_SCHEMA: "RationalTime.1", rate, value });
const range = (start: number, duration: number, rate: number) => ({
  OTIO_SCHEMA: "TimeRange.1",
  duration: time(duration, rate),
  start_time: time(start, rate),
});

export function toOtio(t: Timeline): string {
  const r = t.rate;
  const children = t.clips.map((c) => {
    const start = frames(c.start, r);
    return {
      OTIO_SCHEMA: "Clip.2",
      metadata: {},
      name: c.name,
      source_range: range(start, frames(c.end, r) - start, r),
      effects: [],
      markers: [
        {
          OTIO_SCHEMA: "Marker.2",
          metadata: {},
          name: c.marker.name,
          color: "RED",
          comment: "",
          marked_range: range(frames(c.marker.time, r), 0, r),
        },
      ],
      enabled: true,
      media_references: {
        DEFAULT_MEDIA: {
          OTIO_SCHEMA: "ExternalReference.1",
          metadata: {},
          name: c.sourcePath.slice(c.sourcePath.lastIndexOf("/") + 1),
          available_range: null,
          available_image_bounds: null,
          target_url: fileUrl(c.sourcePath),
        },
      },
      active_media_reference_key: "DEFAULT_MEDIA",
    };
  });
  const track = {
    OTIO_SCHEMA: "Track.1",
    metadata: {},
    name: "Video 1",
    source_range: null,
    effects: [],
    markers: [],
    enabled: true,
    children,
    kind: "Video",
  };
  const doc = {
    OTIO_SCHEMA: "Timeline.1",
    metadata: {},
    name: t.name,
    global_start_time: null,
    tracks: { OTIO_SCHEMA: "Stack.1", metadata: {}, name: "tracks", source_range: null, effects: [], markers: [], enabled: true, children: [track] },
  };
  return JSON.stringify(doc, null, 4) + "\n";
}
