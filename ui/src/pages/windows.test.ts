// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { byTestId, flush, mount } from '../test/mount';
import Countdown from './Countdown.vue';
import SingleToast from './SingleToast.vue';
import StreamWindow from './StreamWindow.vue';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

let mounted: Awaited<ReturnType<typeof mount>> | undefined;
let errors: string[];
beforeEach(() => {
  errors = [];
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation((...args: unknown[]) => errors.push(args.map(String).join(' ')));
});
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const number = () => byTestId(document, 'countdown-number').textContent;
const press = (key: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key }));

describe('the countdown page', () => {
  it('counts a duration that is not a number from 10 and confirms 500 ms after zero', async () => {
    vi.useFakeTimers();
    fake.handle('confirm_action', () => null);
    mounted = await mount(Countdown, { path: '/countdown?action=lock&duration=soon' });
    expect(number()).toBe('10');
    expect(byTestId(document, 'countdown-title').textContent).toBe('Lock Screen');
    await vi.advanceTimersByTimeAsync(50 + 10_000);
    expect(number()).toBe('0');
    expect(fake.callsOf('confirm_action')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(500);
    expect(fake.callsOf('confirm_action').map((call) => call.args)).toEqual([{ action: 'lock' }]);
    expect(fake.windowCalls).toEqual(['close']);
  });

  it('keeps one confirmation in flight, and a failure leaves it to be tried again', async () => {
    vi.useFakeTimers();
    let answer: (ok: boolean) => void = () => {};
    fake.handle('confirm_action', () => new Promise((resolve, reject) => (answer = (ok) => (ok ? resolve(null) : reject('Failed to send command: channel closed')))));
    mounted = await mount(Countdown, { path: '/countdown?action=restart&duration=3' });
    await vi.advanceTimersByTimeAsync(50);
    for (let i = 0; i < 3; i += 1) press('Enter');
    byTestId(document, 'execute-now').querySelector('button')!.click();
    await flush();
    expect(fake.callsOf('confirm_action')).toHaveLength(1);
    answer(false);
    await flush();
    expect(errors).toContain('Failed to execute action: Failed to send command: channel closed');
    expect(fake.windowCalls).toEqual([]);
    // The count goes on and tries again at zero.
    await vi.advanceTimersByTimeAsync(3000 + 500);
    expect(fake.callsOf('confirm_action')).toHaveLength(2);
    answer(true);
    await flush();
    expect(fake.windowCalls).toEqual(['close']);
  });

  it('leaves the zero-execute to an early confirmation still in flight, and tries again when that fails', async () => {
    vi.useFakeTimers();
    const answers: ((ok: boolean) => void)[] = [];
    for (const early of ['fails', 'succeeds']) {
      answers.length = 0;
      fake.reset();
      fake.handle('confirm_action', () => new Promise((resolve, reject) => answers.push((ok) => (ok ? resolve(null) : reject('Failed to send command: channel closed')))));
      mounted = await mount(Countdown, { path: '/countdown?action=shutdown&duration=1' });
      await vi.advanceTimersByTimeAsync(50);
      press('Enter');
      await flush();
      // The count runs out while "Execute Now" waits for its answer.
      await vi.advanceTimersByTimeAsync(1000 + 500);
      expect(number()).toBe('0');
      expect(fake.callsOf('confirm_action')).toHaveLength(1);
      answers[0](early === 'succeeds');
      await flush();
      if (early === 'succeeds') {
        await vi.advanceTimersByTimeAsync(5000);
        expect(fake.callsOf('confirm_action')).toHaveLength(1);
        expect(fake.windowCalls).toEqual(['close']);
      } else {
        expect(fake.windowCalls).toEqual([]);
        await vi.advanceTimersByTimeAsync(1000);
        expect(fake.callsOf('confirm_action')).toHaveLength(2);
        answers[1](true);
        await flush();
        expect(fake.windowCalls).toEqual(['close']);
      }
      mounted.unmount();
      mounted = undefined;
    }
  });

  it('tries a failed confirmation again every second once the count is at 0, until it succeeds or is cancelled', async () => {
    vi.useFakeTimers();
    let refusals = 3;
    fake.handle('confirm_action', () => {
      if (refusals === 0) return null;
      refusals -= 1;
      throw 'Failed to send command: channel closed';
    });
    mounted = await mount(Countdown, { path: '/countdown?action=lock&duration=0' });
    await vi.advanceTimersByTimeAsync(50 + 1000 + 500);
    expect(fake.callsOf('confirm_action')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(fake.callsOf('confirm_action')).toHaveLength(4);
    expect(fake.windowCalls).toEqual(['close']);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf('confirm_action')).toHaveLength(4);
    mounted.unmount();

    // Cancelled meanwhile, even by a cancel that failed, it is not tried again.
    fake.reset();
    fake.handle('confirm_action', () => {
      throw 'Failed to send command: channel closed';
    });
    mounted = await mount(Countdown, { path: '/countdown?action=lock&duration=0' });
    await vi.advanceTimersByTimeAsync(50 + 1000 + 500);
    expect(fake.callsOf('confirm_action')).toHaveLength(1);
    press('Escape');
    await flush();
    expect(fake.callsOf('cancel_action')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.callsOf('confirm_action')).toHaveLength(1);
    expect(fake.windowCalls).toEqual([]);
  });

  it('counts down from 0 without waiting, and a negative duration counts as 0', async () => {
    vi.useFakeTimers();
    fake.handle('confirm_action', () => null);
    mounted = await mount(Countdown, { path: '/countdown?action=sleep&duration=-5' });
    expect(number()).toBe('0');
    await vi.advanceTimersByTimeAsync(1549);
    expect(fake.callsOf('confirm_action')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf('confirm_action')).toHaveLength(1);
  });

  it('cancels on Escape and on the overlay, not on the card, and stays open when cancelling fails', async () => {
    vi.useFakeTimers();
    mounted = await mount(Countdown, { path: '/countdown?action=reboot' });
    expect(byTestId(document, 'countdown-title').textContent).toBe('System Action');
    press('Escape');
    await flush();
    expect(fake.callsOf('cancel_action')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(50);
    byTestId(document, 'countdown-card').click();
    await flush();
    expect(fake.callsOf('cancel_action')).toHaveLength(0);
    byTestId(document, 'countdown-overlay').click();
    await flush();
    expect(fake.callsOf('cancel_action').map((call) => call.args)).toEqual([{ action: 'reboot' }]);
    expect(errors).toContain('Failed to cancel action: Command cancel_action not found');
    // The count stopped and the window stays.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(number()).toBe('10');
    expect(fake.callsOf('confirm_action')).toHaveLength(0);
    expect(fake.windowCalls).toEqual([]);
    fake.handle('cancel_action', () => null);
    press('Escape');
    await flush();
    expect(fake.windowCalls).toEqual(['close']);
  });
});

describe('the toast page', () => {
  it('shows outside texts as text and reports its size once', async () => {
    fake.currentWindow.label = 'toast_3';
    fake.handle('report_toast_size', () => null);
    const title = encodeURIComponent('<img src=x onerror="window.hacked=1">Door & Window');
    const message = encodeURIComponent('<script>window.hacked=1</script>');
    mounted = await mount(SingleToast, { path: `/toast?title=${title}&message=${message}&image=icons/128x128.png` });
    await flush();
    expect(byTestId(document, 'toast-title').textContent).toBe('<img src=x onerror="window.hacked=1">Door & Window');
    expect(byTestId(document, 'toast-message').textContent).toBe('<script>window.hacked=1</script>');
    expect(document.querySelectorAll('[data-testid="toast"] img')).toHaveLength(1);
    expect(document.querySelector('[data-testid="toast"] img')!.getAttribute('src')).toBe('/icons/128x128.png');
    expect(document.querySelector('script')).toBeNull();
    // jsdom lays nothing out: content width 0 gives the narrowest toast.
    expect(fake.callsOf('report_toast_size').map((call) => call.args)).toEqual([
      { windowLabel: 'toast_3', width: 400, height: 100 },
    ]);
    byTestId(document, 'toast-page').click();
    await flush();
    expect(fake.windowCalls).toEqual(['close']);
    fake.currentWindow.label = 'main';
  });

  it('measures itself once the page\'s fonts have loaded', async () => {
    let loaded: () => void = () => {};
    const ready = new Promise<void>((resolve) => (loaded = resolve));
    Object.defineProperty(document, 'fonts', { value: { ready }, configurable: true });
    try {
      fake.handle('report_toast_size', () => null);
      mounted = await mount(SingleToast, { path: '/toast?title=Door&message=Open' });
      await flush();
      expect(fake.callsOf('report_toast_size')).toHaveLength(0);
      loaded();
      await flush();
      expect(fake.callsOf('report_toast_size')).toHaveLength(1);
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  });

  it('shows "Notification" for an empty title and drops an image that fails', async () => {
    mounted = await mount(SingleToast, { path: '/toast?title=&message=hi&image=icons/missing.png' });
    expect(byTestId(document, 'toast-title').textContent).toBe('Notification');
    document.querySelector('[data-testid="toast"] img')!.dispatchEvent(new Event('error'));
    await flush();
    expect(document.querySelector('[data-testid="toast"] img')).toBeNull();
    expect(errors).toContain('Failed to load image: /icons/missing.png');
    expect(errors.some((line) => line.startsWith('Failed to report toast size:'))).toBe(true);
  });
});

describe('the stream page', () => {
  it('frames http and https addresses and refuses other schemes', async () => {
    const probed: string[] = [];
    vi.stubGlobal('fetch', async (address: string) => {
      probed.push(address);
      return new Response(null);
    });
    for (const [url, framed] of [
      ['http://127.0.0.1:8080/video', true],
      ['https://cam.local/live', true],
      ['javascript:alert(1)', false],
      ['file:///etc/passwd', false],
    ] as const) {
      mounted = await mount(StreamWindow, { path: `/stream?url=${encodeURIComponent(url)}` });
      await flush();
      const frame = document.querySelector('[data-testid="stream-frame"]');
      expect(frame?.getAttribute('src') ?? null, url).toBe(framed ? url : null);
      if (!framed) {
        const notice = byTestId(document, 'stream-failed').textContent!;
        expect(notice).toContain('Failed to load stream');
        expect(notice).toContain('Only http and https addresses can be shown');
        expect(notice).not.toContain('The iframe failed to load the content');
      }
      mounted.unmount();
      mounted = undefined;
    }
    expect(probed).toEqual(['http://127.0.0.1:8080/video', 'https://cam.local/live']);
    expect(fake.callsOf('start_go2rtc_stream')).toHaveLength(0);
    vi.unstubAllGlobals();
  });

  it('says so with the host, never the login, when a web address cannot be reached', async () => {
    const probed: string[] = [];
    const url = 'http://admin:s3cret@cam.local:8081/video?token=abc';
    const notice = () => document.querySelector('[data-testid="stream-failed"]')?.textContent ?? null;
    // How the camera fails: the probe's own failure, no answer at all, or a
    // login the shell refused.
    const cases: [string, () => Promise<void>, string][] = [
      [
        'unreachable',
        async () => {
          vi.stubGlobal('fetch', async (address: string) => {
            probed.push(address);
            throw new TypeError('Load failed');
          });
        },
        'Cannot reach the camera',
      ],
      [
        'silent',
        async () => {
          vi.useFakeTimers();
          vi.stubGlobal('fetch', (address: string) => {
            probed.push(address);
            return new Promise(() => {});
          });
        },
        'No answer from the camera',
      ],
      [
        'asks for a login',
        async () => {
          vi.stubGlobal('fetch', (address: string) => {
            probed.push(address);
            return new Promise(() => {});
          });
        },
        'The camera refused the login',
      ],
    ];
    for (const [how, arrange, reason] of cases) {
      await arrange();
      mounted = await mount(StreamWindow, { path: `/stream?url=${encodeURIComponent(url)}` });
      await flush();
      if (how !== 'unreachable') {
        // While it waits, the window says it is connecting, over the frame.
        expect(byTestId(document, 'stream-connecting').textContent, how).toContain('Connecting to the camera...');
        expect(byTestId(document, 'stream-connecting').textContent, how).toContain('Host: cam.local:8081');
        expect(notice(), how).toBeNull();
      }
      if (how === 'silent') {
        await vi.advanceTimersByTimeAsync(14000);
        expect(notice(), 'not before the wait is over').toBeNull();
        await vi.advanceTimersByTimeAsync(1000);
        vi.useRealTimers();
      }
      if (how === 'asks for a login') fake.emit('shell:login-refused', { host: 'cam.local:8081' });
      await flush();
      expect(document.querySelector('[data-testid="stream-frame"]'), how).toBeNull();
      expect(document.querySelector('[data-testid="stream-connecting"]'), how).toBeNull();
      expect(notice(), how).toContain('Failed to load stream');
      expect(notice(), how).toContain(reason);
      expect(byTestId(document, 'stream-host').textContent, how).toBe('Host: cam.local:8081');
      for (const secret of ['admin', 's3cret', 'token']) expect(document.body.textContent, how).not.toContain(secret);
      mounted.unmount();
      mounted = undefined;
    }
    // The probe carries no login either.
    expect(probed).toEqual(Array(3).fill('http://cam.local:8081/video?token=abc'));
    expect(fake.listenerCount('shell:login-refused'), 'the page stops listening when it goes').toBe(0);
    vi.unstubAllGlobals();
  });

  it('relays RTSP through go2rtc with the address exactly as configured, and retries on request', async () => {
    const url = 'RTSPS://user:p%40ss@cam.local:322/stream1';
    mounted = await mount(StreamWindow, { path: `/stream?url=${encodeURIComponent(url)}` });
    await flush();
    expect(fake.callsOf('start_go2rtc_stream').map((call) => call.args)).toEqual([{ rtspUrl: url }]);
    expect(document.body.textContent).toContain('Failed to start stream');
    fake.handle('start_go2rtc_stream', () => 'ws://127.0.0.1:1984/api/ws?src=camera');
    byTestId(document, 'stream-retry').click();
    await flush();
    expect(byTestId(document, 'stream-frame').getAttribute('src')).toBe(
      'http://127.0.0.1:1984/stream.html?src=camera&mode=webrtc',
    );
    mounted.unmount();
    mounted = undefined;
    expect(fake.callsOf('stop_go2rtc_stream')).toHaveLength(1);
  });

  it('without an address says so and still stops go2rtc when closed', async () => {
    fake.handle('stop_go2rtc_stream', () => null);
    fake.handle('close_stream_window', () => null);
    mounted = await mount(StreamWindow, { path: '/stream' });
    expect(document.body.textContent).toContain('No stream URL configured');
    press('Escape');
    await flush();
    expect(fake.calls.map((call) => call.command)).toEqual(['stop_go2rtc_stream', 'close_stream_window']);
  });
});
