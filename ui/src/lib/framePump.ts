// The frame pump of one running scene: a repeating timer at the scene's
// frame rate, at most one frame encoded or sent at a time (a tick finds the
// previous frame still on its way and skips), and the in-flight mark cleared
// whatever happens to a frame, so a failed encode or send never stops the
// scene. Timers, not animation frames: a page hidden to the tray gets no
// animation frames, and the cameras must keep running.
export interface FramePumpHooks {
  // Draws the scene and encodes it; resolves with the image's bytes, or
  // null when no image came out.
  compose(): Promise<Uint8Array | null>;
  send(bytes: Uint8Array): Promise<unknown>;
  failed?(error: unknown): void;
}

export interface Timers {
  setInterval(action: () => void, milliseconds: number): unknown;
  clearInterval(handle: unknown): void;
}

const realTimers: Timers = {
  setInterval: (action, milliseconds) => setInterval(action, milliseconds),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

export function framePeriod(fps: number | null | undefined): number {
  return 1000 / (fps && fps > 0 ? fps : 30);
}

export function startFramePump(fps: number | null | undefined, hooks: FramePumpHooks, timers: Timers = realTimers) {
  let inFlight = false;
  let stopped = false;
  let ticks = 0;
  let skipped = 0;
  let sent = 0;

  async function pump() {
    inFlight = true;
    try {
      const bytes = await hooks.compose();
      if (bytes && !stopped) {
        await hooks.send(bytes);
        sent += 1;
      }
    } catch (error) {
      hooks.failed?.(error);
    } finally {
      inFlight = false;
    }
  }

  const handle = timers.setInterval(() => {
    if (stopped) return;
    ticks += 1;
    if (inFlight) {
      skipped += 1;
      return;
    }
    void pump();
  }, framePeriod(fps));

  return {
    get inFlight() {
      return inFlight;
    },
    get counts() {
      return { ticks, skipped, sent };
    },
    stop() {
      stopped = true;
      timers.clearInterval(handle);
    },
  };
}

export type FramePump = ReturnType<typeof startFramePump>;

// A canvas as JPEG bytes; null when the browser gives no JPEG image. The
// encoding is synchronous on purpose: toBlob encodes in the page's idle time,
// and a page that draws live previews on every display frame has almost none
// (frames came at well under 1 per second that way).
export async function encodeCanvasJpeg(canvas: HTMLCanvasElement, quality = 0.85): Promise<Uint8Array | null> {
  // A tainted canvas throws here.
  const address = canvas.toDataURL('image/jpeg', quality);
  const prefix = 'data:image/jpeg;base64,';
  if (!address.startsWith(prefix)) return null;
  return base64Bytes(address.slice(prefix.length));
}

export function base64Bytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
