// The one piece of the in-page trigger worker that Autoclip uses: its "clip"
// notifications. Declared here until the worker's own interface is on this branch.
export interface ClipNotification {
  type: "clip";
  triggerId: string;
  text: string;
  // Seconds of the frame that matched, on the frame clock (the element's media time).
  frameTime: number;
}

export interface ClipSource {
  // Every "clip" notification; returns the unsubscribe function.
  onClip(handler: (n: ClipNotification) => void): () => void;
}
