import { afterEach, describe, expect, it, vi } from 'vitest';
import { answerBoundMs, canEncodeInWorker, createJpegEncoder, createPendingAnswers, type EncodeRequest } from './jpegEncoder';

describe('canEncodeInWorker', () => {
  class WithBlob {
    convertToBlob() {}
  }
  class WithoutBlob {}
  const fn = () => {};
  it.each([
    { what: 'everything there', scope: { Worker: fn, createImageBitmap: fn, OffscreenCanvas: WithBlob }, can: true },
    { what: 'no Worker', scope: { createImageBitmap: fn, OffscreenCanvas: WithBlob }, can: false },
    { what: 'no createImageBitmap', scope: { Worker: fn, OffscreenCanvas: WithBlob }, can: false },
    { what: 'no OffscreenCanvas', scope: { Worker: fn, createImageBitmap: fn }, can: false },
    { what: 'an OffscreenCanvas without convertToBlob', scope: { Worker: fn, createImageBitmap: fn, OffscreenCanvas: WithoutBlob }, can: false },
  ])('$what: $can', ({ scope, can }) => {
    expect(canEncodeInWorker(scope)).toBe(can);
  });
});

describe('createPendingAnswers', () => {
  it('settles each call by its id, in whatever order the answers come, once', async () => {
    const pending = createPendingAnswers();
    const first = pending.add();
    const second = pending.add();
    expect(first.id).not.toBe(second.id);
    pending.settle({ id: second.id, bytes: Uint8Array.from([2]).buffer });
    pending.settle({ id: first.id, bytes: null });
    pending.settle({ id: first.id, bytes: Uint8Array.from([9]).buffer });
    pending.settle({ id: 999, bytes: null });
    expect(await first.answer).toBeNull();
    expect(Array.from((await second.answer)!)).toEqual([2]);
    expect(pending.size).toBe(0);
  });

  it('rejects with the error an answer carries, and every call on failAll', async () => {
    const pending = createPendingAnswers();
    const failed = pending.add();
    pending.settle({ id: failed.id, bytes: null, error: 'no JPEG encoder' });
    await expect(failed.answer).rejects.toBe('no JPEG encoder');
    const a = pending.add();
    const b = pending.add();
    pending.failAll('closed');
    await expect(a.answer).rejects.toBe('closed');
    await expect(b.answer).rejects.toBe('closed');
  });
});

// A worker that answers as the encoding worker does, or fails as told.
class FakeWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  requests: EncodeRequest[] = [];
  terminated = false;
  constructor(private readonly answer: (request: EncodeRequest) => object) {}
  postMessage(request: EncodeRequest) {
    this.requests.push(request);
    queueMicrotask(() => this.onmessage?.({ data: { id: request.id, ...this.answer(request) } } as MessageEvent));
  }
  terminate() {
    this.terminated = true;
  }
}

describe('createJpegEncoder', () => {
  const canvas = { toDataURL: () => 'data:image/jpeg;base64,/9j/2Q==' } as unknown as HTMLCanvasElement;
  const bitmap = { close: vi.fn() };
  function browserWithWorkers() {
    vi.stubGlobal('Worker', function Worker() {});
    vi.stubGlobal('createImageBitmap', vi.fn(async () => bitmap));
    vi.stubGlobal('OffscreenCanvas', class { convertToBlob() {} });
  }
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('encodes in its worker, one worker for all its frames, handing over a snapshot of the canvas', async () => {
    browserWithWorkers();
    const workers: FakeWorker[] = [];
    const encoder = createJpegEncoder(() => {
      const worker = new FakeWorker(() => ({ bytes: Uint8Array.from([0xff, 0xd8, 0xff, 0xd9]).buffer }));
      workers.push(worker);
      return worker as unknown as Worker;
    });
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    await encoder.encode(canvas, 0.85);
    expect(workers).toHaveLength(1);
    expect(workers[0].requests.map((request) => [request.picture, request.quality])).toEqual([
      [bitmap, 0.85],
      [bitmap, 0.85],
    ]);
    encoder.close();
    expect(workers[0].terminated).toBe(true);
  });

  it('a worker that cannot encode hands that frame and the later ones to the page', async () => {
    browserWithWorkers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let made = 0;
    const encoder = createJpegEncoder(() => {
      made += 1;
      return new FakeWorker(() => ({ bytes: null, error: 'no 2D context on an OffscreenCanvas' })) as unknown as Worker;
    });
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    expect(made).toBe(1);
    expect(console.warn).toHaveBeenCalledTimes(1);
  });

  it('without workers it encodes on the page', async () => {
    const make = vi.fn();
    const encoder = createJpegEncoder(make);
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([0xff, 0xd8, 0xff, 0xd9]);
    expect(make).not.toHaveBeenCalled();
  });

  it('a frame still being encoded when the encoder closes fails, so its in-flight mark clears', async () => {
    browserWithWorkers();
    const silent = { onmessage: null, onerror: null, postMessage() {}, terminate() {} };
    const encoder = createJpegEncoder(() => silent as unknown as Worker);
    const frame = encoder.encode(canvas, 0.85);
    await vi.waitFor(() => expect(silent.onmessage).not.toBeNull());
    encoder.close();
    await expect(frame).rejects.toBe('the encoder was closed');
  });
});

describe('a worker that gives no answer', () => {
  const canvas = { toDataURL: () => 'data:image/jpeg;base64,/9j/2Q==' } as unknown as HTMLCanvasElement;
  // Timeouts the test fires by hand.
  function manualTimeouts() {
    const waiting = new Map<number, () => void>();
    let next = 1;
    return {
      setTimeout(action: () => void) {
        waiting.set(next, action);
        return next++;
      },
      clearTimeout(handle: unknown) {
        waiting.delete(handle as number);
      },
      get waiting() {
        return waiting.size;
      },
      fireAll() {
        const actions = [...waiting.values()];
        waiting.clear();
        for (const action of actions) action();
      },
    };
  }
  // Workers made in turn: those marked true answer each frame, the others never.
  function workersThat(...answering: boolean[]) {
    const made: FakeWorker[] = [];
    const make = () => {
      const worker = new FakeWorker(() => ({ bytes: Uint8Array.from([1, 2]).buffer }));
      if (answering[made.length] === false) worker.postMessage = () => {};
      made.push(worker);
      return worker as unknown as Worker;
    };
    return { make, made };
  }
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
  function browserWithWorkers() {
    vi.stubGlobal('Worker', function Worker() {});
    vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ close() {} })));
    vi.stubGlobal('OffscreenCanvas', class { convertToBlob() {} });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  }
  const page = [0xff, 0xd8, 0xff, 0xd9];

  it(`is ended after ${answerBoundMs} ms: the frame is encoded on the page and the next goes to a new worker`, async () => {
    browserWithWorkers();
    const timers = manualTimeouts();
    const { make, made } = workersThat(false, true);
    const encoder = createJpegEncoder(make, timers);
    const frame = encoder.encode(canvas, 0.85);
    await vi.waitFor(() => expect(timers.waiting).toBe(1));
    timers.fireAll();
    expect(Array.from((await frame)!)).toEqual(page);
    expect(made[0].terminated).toBe(true);
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([1, 2]);
    expect(made).toHaveLength(2);
    expect(timers.waiting).toBe(0);
  });

  it('when its replacement gives none either, the frames stay on the page', async () => {
    browserWithWorkers();
    const timers = manualTimeouts();
    const { make, made } = workersThat(false, false, true);
    const encoder = createJpegEncoder(make, timers);
    for (let i = 0; i < 2; i += 1) {
      const frame = encoder.encode(canvas, 0.85);
      await vi.waitFor(() => expect(timers.waiting).toBe(1));
      timers.fireAll();
      expect(Array.from((await frame)!)).toEqual(page);
    }
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual(page);
    expect(made).toHaveLength(2);
    expect(made.every((worker) => worker.terminated)).toBe(true);
  });

  it('a worker that answered since a silent one is replaced again, not given up', async () => {
    browserWithWorkers();
    const timers = manualTimeouts();
    const { make, made } = workersThat(false, true, true);
    const encoder = createJpegEncoder(make, timers);
    const first = encoder.encode(canvas, 0.85);
    await vi.waitFor(() => expect(timers.waiting).toBe(1));
    timers.fireAll();
    await first;
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([1, 2]);
    // The second worker now stalls once: its frame is not lost, and a third worker takes over.
    made[1].postMessage = () => {};
    const stalled = encoder.encode(canvas, 0.85);
    await vi.waitFor(() => expect(timers.waiting).toBe(1));
    timers.fireAll();
    expect(Array.from((await stalled)!)).toEqual(page);
    expect(Array.from((await encoder.encode(canvas, 0.85))!)).toEqual([1, 2]);
    expect(made).toHaveLength(3);
  });
});
