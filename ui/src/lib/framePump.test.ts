import { describe, expect, it } from 'vitest';
import { encodeCanvasJpeg, framePeriod, startFramePump, type Timers } from './framePump';

// Timers the test fires by hand.
function manualTimers() {
  let action: (() => void) | undefined;
  const timers: Timers & { period?: number; cleared: boolean; tick(): void } = {
    cleared: false,
    setInterval(callback, milliseconds) {
      action = callback;
      timers.period = milliseconds;
      return 1;
    },
    clearInterval() {
      timers.cleared = true;
      action = undefined;
    },
    tick() {
      action?.();
    },
  };
  return timers;
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('frame pump', () => {
  it.each([
    [30, 1000 / 30],
    [60, 1000 / 60],
    [0, 1000 / 30],
    [undefined, 1000 / 30],
    [null, 1000 / 30],
  ])('fps %s ticks every %f ms', (fps, period) => {
    expect(framePeriod(fps)).toBeCloseTo(period, 9);
    const timers = manualTimers();
    startFramePump(fps, { compose: async () => null, send: async () => null }, timers).stop();
    expect(timers.period).toBeCloseTo(period, 9);
  });

  it('a tick while a frame is on its way is skipped, not queued', async () => {
    const timers = manualTimers();
    const sends: ReturnType<typeof deferred<null>>[] = [];
    let composed = 0;
    const pump = startFramePump(30, {
      compose: async () => {
        composed += 1;
        return new Uint8Array([composed]);
      },
      send: () => {
        const next = deferred<null>();
        sends.push(next);
        return next.promise;
      },
    }, timers);
    timers.tick();
    await settle();
    expect(sends).toHaveLength(1);
    timers.tick();
    timers.tick();
    await settle();
    expect(composed).toBe(1);
    expect(pump.inFlight).toBe(true);
    sends[0].resolve(null);
    await settle();
    expect(pump.inFlight).toBe(false);
    timers.tick();
    await settle();
    expect(composed).toBe(2);
    expect(pump.counts).toEqual({ ticks: 4, skipped: 2, sent: 1 });
    pump.stop();
  });

  it.each([
    ['an encode that fails', { compose: async () => Promise.reject(new Error('encode failed')), send: async () => null }],
    ['an encode that gives no image', { compose: async () => null, send: async () => null }],
    ['a send that fails', { compose: async () => new Uint8Array([1]), send: async () => Promise.reject('no device') }],
  ])('%s clears the in-flight mark, and the next tick tries again', async (_, hooks) => {
    const timers = manualTimers();
    let attempts = 0;
    const failures: unknown[] = [];
    const pump = startFramePump(30, {
      compose: () => {
        attempts += 1;
        return hooks.compose();
      },
      send: hooks.send,
      failed: (error) => failures.push(error),
    }, timers);
    timers.tick();
    await settle();
    expect(pump.inFlight).toBe(false);
    timers.tick();
    await settle();
    expect(attempts).toBe(2);
    expect(pump.counts.skipped).toBe(0);
    pump.stop();
  });

  it('stop clears the timer and a frame composed after it is not sent', async () => {
    const timers = manualTimers();
    const composing = deferred<Uint8Array | null>();
    let sent = 0;
    const pump = startFramePump(30, {
      compose: () => composing.promise,
      send: async () => {
        sent += 1;
      },
    }, timers);
    timers.tick();
    pump.stop();
    composing.resolve(new Uint8Array([1]));
    await settle();
    expect(timers.cleared).toBe(true);
    expect(sent).toBe(0);
  });
});

describe('JPEG encoding', () => {
  const canvasGiving = (address: string | Error) =>
    ({
      toDataURL(type: string, quality: number) {
        if (address instanceof Error) throw address;
        expect([type, quality]).toEqual(['image/jpeg', 0.85]);
        return address;
      },
    }) as unknown as HTMLCanvasElement;

  it.each([
    ['an image', 'data:image/jpeg;base64,/9j/2Q==', new Uint8Array([0xff, 0xd8, 0xff, 0xd9])],
    ['no image at all', 'data:,', null],
    ['a PNG instead of a JPEG', 'data:image/png;base64,iVBORw0K', null],
  ])('%s', async (_, address, expected) => {
    await expect(encodeCanvasJpeg(canvasGiving(address))).resolves.toEqual(expected);
  });

  it('a tainted canvas rejects, never hangs', async () => {
    await expect(encodeCanvasJpeg(canvasGiving(new Error('SecurityError')))).rejects.toThrow('SecurityError');
  });
});
