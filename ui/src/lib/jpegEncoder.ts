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

// One worker; a failure of the worker itself (it could not start, or its
// browser lacks a part it needs) moves this encoder's work to the page's
// thread for good, starting with the frame that failed.
export function createJpegEncoder(makeWorker: () => Worker = defaultWorker): JpegEncoder {
  if (!canEncodeInWorker(globalThis as unknown as EncoderScope)) return mainThreadEncoder;
  const pending = createPendingAnswers();
  let worker: Worker | undefined;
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
    started.onmessage = (event: MessageEvent<EncodeAnswer>) => pending.settle(event.data);
    started.onerror = (event) => {
      event.preventDefault?.();
      giveUp(event.message || 'the encoding worker failed');
    };
    return started;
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
      try {
        return await answer;
      } catch (error) {
        if (closed) throw error;
        // The canvas still holds the frame: encode it here instead.
        giveUp(error);
        return mainThreadEncoder.encode(canvas, quality);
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
