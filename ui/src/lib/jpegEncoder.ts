// JPEG encoding of a canvas, off the page's script thread where the browser
// can (a worker with an OffscreenCanvas), else on it. The page's thread then
// only takes a snapshot of the canvas (an ImageBitmap, handed over without a
// copy) and gets the bytes back the same way.
import { encodeCanvasJpeg } from './framePump';

export interface EncodeRequest {
  id: number;
  picture: ImageBitmap;
  quality: number;
}

export interface EncodeAnswer {
  id: number;
  bytes: ArrayBuffer | null;
  error?: string;
}

// The calls a worker has not answered yet, by id.
export function createPendingAnswers() {
  let nextId = 1;
  const pending = new Map<number, { resolve(bytes: Uint8Array | null): void; reject(error: unknown): void }>();
  return {
    add(): { id: number; answer: Promise<Uint8Array | null> } {
      const id = nextId++;
      const answer = new Promise<Uint8Array | null>((resolve, reject) => pending.set(id, { resolve, reject }));
      return { id, answer };
    },
    // An answer for no pending call (or a second one) is ignored.
    settle({ id, bytes, error }: EncodeAnswer) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (error !== undefined) entry.reject(error);
      else entry.resolve(bytes ? new Uint8Array(bytes) : null);
    },
    failAll(error: unknown) {
      const entries = [...pending.values()];
      pending.clear();
      for (const entry of entries) entry.reject(error);
    },
    get size() {
      return pending.size;
    },
  };
}

export interface JpegEncoder {
  encode(canvas: HTMLCanvasElement, quality: number): Promise<Uint8Array | null>;
  close(): void;
}

export interface EncoderScope {
  Worker?: unknown;
  OffscreenCanvas?: unknown;
  createImageBitmap?: unknown;
}

export function canEncodeInWorker(scope: EncoderScope): boolean {
  const prototype = (scope.OffscreenCanvas as { prototype?: object } | undefined)?.prototype;
  return (
    typeof scope.Worker === 'function' &&
    typeof scope.createImageBitmap === 'function' &&
    typeof scope.OffscreenCanvas === 'function' &&
    !!prototype &&
    'convertToBlob' in prototype
  );
}

export const mainThreadEncoder: JpegEncoder = {
  encode: (canvas, quality) => encodeCanvasJpeg(canvas, quality),
  close() {},
};

// How long a frame may wait for the worker's answer. A worker that gives none
// (stuck, or its encode never ends) would otherwise hold its scene's frame in
// flight for good. An encode on a heavily loaded machine took a tenth of a
// second (a third in WebKit), so only a worker that will not answer reaches it.
export const answerBoundMs = 5000;

export interface EncoderTimers {
  setTimeout(action: () => void, milliseconds: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: EncoderTimers = {
  setTimeout: (action, milliseconds) => setTimeout(action, milliseconds),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

// One worker at a time. A failure of the worker itself (it could not start,
// or its browser lacks a part it needs) moves this encoder's work to the
// page's thread for good, starting with the frame that failed. A worker that
// does not answer within the bound is ended and that frame is encoded on the
// page's thread; the next frame goes to a new worker, and when that one does
// not answer either, the work stays on the page's thread.
export function createJpegEncoder(makeWorker: () => Worker = defaultWorker, timers: EncoderTimers = realTimers): JpegEncoder {
  if (!canEncodeInWorker(globalThis as unknown as EncoderScope)) return mainThreadEncoder;
  const pending = createPendingAnswers();
  let worker: Worker | undefined;
  // The last worker ended without an answer, and none has answered since.
  let silentBefore = false;
  let broken = false;
  let closed = false;

  const giveUp = (why: unknown) => {
    if (broken) return;
    broken = true;
    console.warn('JPEG encoding goes on in the page:', why);
    worker?.terminate();
    worker = undefined;
    pending.failAll(why);
  };

  const start = () => {
    const started = makeWorker();
    started.onmessage = (event: MessageEvent<EncodeAnswer>) => {
      silentBefore = false;
      pending.settle(event.data);
    };
    started.onerror = (event) => {
      event.preventDefault?.();
      giveUp(event.message || 'the encoding worker failed');
    };
    return started;
  };

  const silent = () => {
    const why = `the encoding worker gave no answer within ${answerBoundMs} ms`;
    if (silentBefore) {
      giveUp(why);
      return;
    }
    console.warn(`${why}; a new one takes the next frame`);
    silentBefore = true;
    worker?.terminate();
    worker = undefined;
    pending.failAll(why);
  };

  return {
    async encode(canvas, quality) {
      if (broken || closed) return mainThreadEncoder.encode(canvas, quality);
      const picture = await createImageBitmap(canvas);
      if (broken || closed) {
        picture.close();
        return mainThreadEncoder.encode(canvas, quality);
      }
      worker ??= start();
      const { id, answer } = pending.add();
      const request: EncodeRequest = { id, picture, quality };
      worker.postMessage(request, [picture]);
      const bound = timers.setTimeout(silent, answerBoundMs);
      try {
        return await answer;
      } catch (error) {
        if (closed) throw error;
        // The canvas still holds the frame: encode it here instead.
        if (!broken && worker) giveUp(error);
        return mainThreadEncoder.encode(canvas, quality);
      } finally {
        timers.clearTimeout(bound);
      }
    },
    close() {
      closed = true;
      worker?.terminate();
      worker = undefined;
      pending.failAll('the encoder was closed');
    },
  };
}

function defaultWorker(): Worker {
  return new Worker(new URL('./jpegWorker.ts', import.meta.url), { type: 'module' });
}
