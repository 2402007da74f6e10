// Camera streams and images the canvases draw.
//
// A camera is opened once per device id, however many previews, editor
// layers and running scenes show it, and stopped once nothing uses it.
// Images are loaded once per layer and path; one that fails stays failed
// rather than being asked for again on every frame, and every image is
// loaded with CORS, so drawing it never taints a canvas that is exported.

export interface CameraDevices {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
}

export interface CameraVideo {
  stream: MediaStream;
  video: HTMLVideoElement;
}

function hiddenVideo(stream: MediaStream): HTMLVideoElement {
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  video.style.display = 'none';
  video.srcObject = stream;
  document.body.appendChild(video);
  return video;
}

export function createCameraStreams(
  devices: () => CameraDevices | undefined = () => navigator.mediaDevices,
  makeVideo: (stream: MediaStream) => HTMLVideoElement = hiddenVideo,
) {
  const open = new Map<string, Promise<CameraVideo | null>>();
  const ready = new Map<string, CameraVideo>();
  let accessAsked: Promise<void> | undefined;

  function stopStream(stream: MediaStream) {
    for (const track of stream.getTracks()) track.stop();
  }

  return {
    // Opens any video input and closes it again, so devices get their labels.
    askAccessOnce(): Promise<void> {
      accessAsked ??= (async () => {
        try {
          const stream = await devices()?.getUserMedia({ video: true });
          if (stream) stopStream(stream);
        } catch {
          // A refusal leaves the layers drawing "Connecting...".
        }
      })();
      return accessAsked;
    },

    // The device's video; the same one for every caller. Rejects when the
    // device cannot be opened (and a later call tries again).
    acquire(deviceId: string): Promise<CameraVideo | null> {
      let pending = open.get(deviceId);
      if (!pending) {
        pending = (async () => {
          const media = devices();
          if (!media) throw new Error('no media devices');
          const stream = await media.getUserMedia({
            video: { deviceId: { exact: deviceId }, width: { ideal: 1920 }, height: { ideal: 1080 } },
          });
          if (open.get(deviceId) !== pending) {
            // Released while it opened.
            stopStream(stream);
            return null;
          }
          const video = makeVideo(stream);
          const camera = { stream, video };
          ready.set(deviceId, camera);
          try {
            await video.play();
          } catch {
            // Autoplay of a muted video may still refuse a play() call; the
            // element plays on its own.
          }
          return camera;
        })();
        open.set(deviceId, pending);
        pending.catch(() => {
          if (open.get(deviceId) === pending) open.delete(deviceId);
        });
      }
      return pending;
    },

    video(deviceId: string | null | undefined): HTMLVideoElement | undefined {
      return deviceId ? ready.get(deviceId)?.video : undefined;
    },
    has(deviceId: string): boolean {
      return open.has(deviceId);
    },
    openDevices(): string[] {
      return [...open.keys()];
    },
    anyVideo(): HTMLVideoElement[] {
      return [...ready.values()].map((camera) => camera.video);
    },

    release(deviceId: string) {
      open.delete(deviceId);
      const camera = ready.get(deviceId);
      ready.delete(deviceId);
      if (camera) {
        stopStream(camera.stream);
        camera.video.srcObject = null;
        camera.video.remove();
      }
    },
    // Stops every device not in `used`.
    releaseExcept(used: Iterable<string>) {
      const keep = new Set(used);
      for (const deviceId of [...open.keys()]) if (!keep.has(deviceId)) this.release(deviceId);
    },
    releaseAll() {
      for (const deviceId of [...open.keys()]) this.release(deviceId);
    },
  };
}

export type CameraStreams = ReturnType<typeof createCameraStreams>;

export interface LoadableImage {
  crossOrigin: string | null;
  src: string;
  onload: ((event: Event) => unknown) | null;
  onerror: ((event: Event | string) => unknown) | null;
}

type ImageState<I> = { state: 'loading' | 'failed'; image: I } | { state: 'loaded'; image: I };

export function createImageCache<I extends LoadableImage>(
  address: (path: string) => string | null,
  makeImage: () => I,
) {
  const entries = new Map<string, ImageState<I> | { state: 'failed'; image: null }>();
  const keyOf = (layerId: string, path: string) => `${layerId}\n${path}`;
  let loads = 0;

  return {
    // The loaded image, or undefined; the first call starts the load.
    get(layerId: string, path: string): I | undefined {
      const key = keyOf(layerId, path);
      const entry = entries.get(key);
      if (entry) return entry.state === 'loaded' ? entry.image : undefined;
      // Another path of the same layer is dropped: the layer shows its new file.
      for (const other of [...entries.keys()]) if (other.startsWith(`${layerId}\n`)) entries.delete(other);
      const src = address(path);
      if (src === null) {
        entries.set(key, { state: 'failed', image: null });
        return undefined;
      }
      const image = makeImage();
      const record: ImageState<I> = { state: 'loading', image };
      entries.set(key, record);
      image.crossOrigin = 'anonymous';
      image.onload = () => {
        if (entries.get(key) === record) entries.set(key, { state: 'loaded', image });
      };
      image.onerror = () => {
        if (entries.get(key) === record) entries.set(key, { state: 'failed', image });
      };
      loads += 1;
      image.src = src;
      return undefined;
    },
    get loads() {
      return loads;
    },
  };
}
