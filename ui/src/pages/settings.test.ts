// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { byTestId, flush, mount, typeInto } from '../test/mount';
import { initialConfig, initialSettings } from '../lib/config';
import { resetThemeForTests } from '../composables/useTheme';
import Settings from './Settings.vue';
import ThemeDropdown from '../components/ThemeDropdown.vue';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

let mounted: Awaited<ReturnType<typeof mount>> | undefined;
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function props(overrides: Record<string, unknown> = {}) {
  const config = initialConfig();
  config.now_playing.audio_device = 'Mic A';
  const changes: unknown[][] = [];
  return {
    changes,
    props: {
      settings: initialSettings(),
      config,
      updateFound: null,
      onUpdateConfig: (...change: unknown[]) => changes.push(['config', ...change]),
      onUpdateSetting: (...change: unknown[]) => changes.push(['setting', ...change]),
      ...overrides,
    },
  };
}

const refusal = (testId: string) =>
  document.querySelector(`[data-testid="${testId}-refusal"]`)?.textContent?.trim() ?? null;

// Leaving a field ends its edit.
async function leave(field: HTMLElement) {
  field.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
  await flush();
}

describe('the settings page', () => {
  it('runs the meter of the configured device while it exists and shows its level', async () => {
    fake.handle('get_audio_devices', () => ['Mic A', 'Mic B']);
    fake.handle('start_audio_meter', () => null);
    fake.handle('stop_audio_meter', () => null);
    const { props: properties, changes } = props();
    mounted = await mount(Settings, { props: properties });
    await flush(20);
    expect(fake.callsOf('start_audio_meter').map((call) => call.args)).toEqual([{ deviceName: 'Mic A' }]);
    const levels: [number, string][] = [
      [0.001, 'Silent'],
      [0.0012, '0.1%'],
      [0.2, '20.0%'],
    ];
    for (const [level, label] of levels) {
      fake.emit('audio-meter-level', level);
      await flush();
      expect(byTestId(document, 'meter').textContent).toContain(label);
    }
    const select = byTestId(document, 'audio-device') as HTMLSelectElement;
    select.value = 'Mic B';
    select.dispatchEvent(new Event('change'));
    await flush();
    expect(changes).toContainEqual(['config', 'now_playing', 'audio_device', 'Mic B']);
    expect(fake.callsOf('start_audio_meter').at(-1)?.args).toEqual({ deviceName: 'Mic B' });

    mounted.unmount();
    mounted = undefined;
    expect(fake.listenerCount('audio-meter-level')).toBe(0);
    expect(fake.callsOf('stop_audio_meter')).toHaveLength(1);
  });

  it('reports emptied optional fields as null and keeps working where commands are missing', async () => {
    const { props: properties, changes } = props();
    mounted = await mount(Settings, { props: properties });
    await flush(20);
    typeInto(byTestId(document, 'mqtt-username') as HTMLInputElement, '');
    typeInto(byTestId(document, 'stream-url') as HTMLInputElement, '');
    typeInto(byTestId(document, 'mqtt-port') as HTMLInputElement, '08883');
    expect(changes).toEqual([
      ['config', 'mqtt', 'username', null],
      ['config', 'camera', 'stream_url', null],
      ['config', 'mqtt', 'port', 8883],
    ]);
    byTestId(document, 'test-toast').querySelector('button')!.click();
    await flush();
    expect(fake.callsOf('show_notification').map((call) => call.args)).toEqual([
      {
        title: 'Test Notification',
        message: 'This is a test of the custom toast notification system!',
        soundPath: null,
        imagePath: null,
        volume: 1,
        muted: true,
      },
    ]);
  });

  it('names no other system in its texts: autostart is at the log-in of this desktop', async () => {
    const { props: properties } = props();
    mounted = await mount(Settings, { props: properties });
    await flush(20);
    expect(document.body.textContent).toContain('Launch the app automatically when you log in');
    expect(byTestId(document, 'autostart-note').textContent).toContain('holds a backslash (\\) cannot start at login');
    const attributes = [...document.body.querySelectorAll('*')].flatMap((element) =>
      ['title', 'placeholder', 'aria-label'].map((name) => element.getAttribute(name) ?? ''),
    );
    for (const text of [document.body.textContent ?? '', ...attributes]) expect(text).not.toMatch(/windows|registry/i);
  });

  it('stores only a port in the port field and says beside it why a text is not stored', async () => {
    const { props: properties, changes } = props();
    mounted = await mount(Settings, { props: properties });
    await flush(20);
    const field = byTestId(document, 'mqtt-port') as HTMLInputElement;
    const refused = 'Not saved: the port must be a whole number from 1 to 65535; the saved port stays 1883.';
    const cases: [string, number | null][] = [
      ['-1', null],
      ['abc', null],
      ['0', null],
      ['99999', null],
      ['', null],
      ['1883.7', null],
      ['8883', 8883],
    ];
    for (const [text, stored] of cases) {
      changes.length = 0;
      typeInto(field, text);
      await flush();
      expect(changes, text).toEqual(stored === null ? [] : [['config', 'mqtt', 'port', stored]]);
      expect(refusal('mqtt-port'), text).toBe(stored === null ? refused : null);
      // What is not stored stays as typed (no stored value mixed into it).
      if (stored === null) expect(field.value, text).toBe(text);
      await leave(field);
    }
    typeInto(field, 'abc');
    await flush();
    await leave(field);
    expect(field.value).toBe('1883');
    expect(refusal('mqtt-port'), 'the reason goes with the text it was about').toBeNull();
  });

  // Typed key by key over the saved 1883, as a user types: a text that ends
  // as no port leaves 1883 saved, whatever its beginning stored on the way.
  it('leaves the port saved before the edit when the typed text ends as no port', async () => {
    const { props: properties, changes } = props();
    mounted = await mount(Settings, { props: properties });
    await flush(20);
    const field = byTestId(document, 'mqtt-port') as HTMLInputElement;
    const refused = 'Not saved: the port must be a whole number from 1 to 65535; the saved port stays 1883.';
    const cases: [string, number][] = [
      ['99999', 1883],
      ['65536', 1883],
      ['0x50', 1883],
      ['1e3', 1883],
      ['18871.9', 1883],
      ['8883', 8883],
    ];
    for (const [text, saved] of cases) {
      changes.length = 0;
      for (let length = 1; length <= text.length; length += 1) {
        typeInto(field, text.slice(0, length));
        await flush();
      }
      const ports = changes.map((change) => change[3]);
      expect(ports.at(-1) ?? 1883, text).toBe(saved);
      expect(refusal('mqtt-port'), text).toBe(saved === 1883 ? refused : null);
      await leave(field);
    }
  });

  it('never stores an emptied broker and says so beside the field', async () => {
    const { props: properties, changes } = props();
    properties.config.mqtt.broker = 'broker.lan';
    mounted = await mount(Settings, { props: properties });
    await flush(20);
    const field = byTestId(document, 'mqtt-broker') as HTMLInputElement;
    typeInto(field, '');
    await flush();
    expect(changes).toEqual([]);
    expect(byTestId(document, 'mqtt-broker-refusal').textContent!.trim()).toBe(
      'Not saved: the broker needs a host name or IP address; the saved broker stays "broker.lan".',
    );
    typeInto(field, 'mqtt.lan');
    await flush();
    expect(changes).toEqual([['config', 'mqtt', 'broker', 'mqtt.lan']]);
    expect(document.querySelector('[data-testid="mqtt-broker-refusal"]')).toBeNull();
    await leave(field);

    // A paste brings blanks around the address: the host is stored without them.
    changes.length = 0;
    typeInto(field, ' 127.0.0.1 ');
    await flush();
    expect(changes).toEqual([['config', 'mqtt', 'broker', '127.0.0.1']]);
  });

  it('says under Master Volume and Countdown Duration what they do not change', async () => {
    mounted = await mount(Settings, { props: props().props });
    await flush(20);
    expect(document.body.textContent).toContain('Global volume control for all notification sounds');
    expect(byTestId(document, 'master-volume-note').textContent).toContain('no sound follows it');
    expect(document.body.textContent).toContain('Time before system actions execute (shutdown, restart, etc.)');
    expect(byTestId(document, 'countdown-note').textContent).toContain('always count down 10 seconds');
  });

  it('shows why detection is not running while Enable Now Playing is on', async () => {
    let state = { active: false, track: null, artist: null, status: '', log: [] as string[] };
    fake.handle('get_now_playing_state', () => state);
    vi.useFakeTimers();
    const { props: properties } = props();
    properties.config.now_playing.enabled = true;
    mounted = await mount(Settings, { props: properties });
    await vi.advanceTimersByTimeAsync(1100);
    expect(document.querySelector('[data-testid="now-playing-problem"]')).toBeNull();
    state = { ...state, status: 'Configure AcoustID API key in Settings' };
    await vi.advanceTimersByTimeAsync(1000);
    expect(byTestId(document, 'now-playing-problem').textContent).toBe(
      'Not running: Configure AcoustID API key in Settings',
    );
    mounted.unmount();
    mounted = await mount(Settings, {
      props: { ...properties, nowPlayingRefusal: 'Detection did not start: Now Playing is already running' },
    });
    expect(byTestId(document, 'now-playing-problem').textContent).toBe(
      'Detection did not start: Now Playing is already running',
    );
  });

  it('shows an update the main window found, and a failed check as its text', async () => {
    const update = { current_version: '1.0.0', new_version: '1.2.0', body: null };
    mounted = await mount(Settings, { props: props({ updateFound: update }).props });
    await flush(20);
    expect(byTestId(document, 'update-text').textContent).toBe('Update available: v1.2.0');
    expect(document.body.textContent).toContain('Install Update');
    byTestId(document, 'check-updates').querySelector('button')!.click();
    await flush();
    expect(byTestId(document, 'update-text').textContent).toBe('Command check_for_updates not found');
  });
});

describe('the update card', () => {
  // A reply the test gives when it chooses.
  function deferred<T>() {
    let resolve!: (value: T) => void;
    let reject!: (reason: unknown) => void;
    const promise = new Promise<T>((yes, no) => {
      resolve = yes;
      reject = no;
    });
    return { promise, resolve, reject };
  }
  const labels = ['Check Now', 'Checking...', 'Install Update', 'Installing...'];
  // The card's text and its buttons, disabled ones marked.
  function card() {
    const buttons = [...document.querySelectorAll('button')]
      .filter((button) => labels.includes(button.textContent!.trim()))
      .map((button) => `${button.textContent!.trim()}${button.disabled ? ' (disabled)' : ''}`);
    return [byTestId(document, 'update-text').textContent, ...buttons];
  }
  function press(label: string) {
    [...document.querySelectorAll('button')].find((button) => button.textContent!.trim() === label)!.click();
  }

  it('goes through checking, up to date, available, downloading and a failed install', async () => {
    mounted = await mount(Settings, { props: props().props });
    await flush(20);
    expect(card()).toEqual(['Click to check for updates', 'Check Now']);

    let check = deferred<unknown>();
    fake.handle('check_for_updates', () => check.promise);
    press('Check Now');
    await flush();
    expect(card()).toEqual(['Checking for updates...', 'Checking... (disabled)']);
    check.resolve(null);
    await flush();
    expect(card()).toEqual(["You're up to date!", 'Check Now']);

    check = deferred<unknown>();
    press('Check Now');
    check.resolve({ current_version: '1.0.0', new_version: '1.3.0', body: null });
    await flush();
    expect(card()).toEqual(['Update available: v1.3.0', 'Install Update', 'Check Now']);

    const install = deferred<unknown>();
    fake.handle('install_update', () => install.promise);
    press('Install Update');
    await flush();
    expect(card()).toEqual(['Downloading update...', 'Installing... (disabled)', 'Check Now (disabled)']);
    install.reject('Failed to install update: Download request failed with status: 404 Not Found');
    await flush();
    expect(card()).toEqual(['Failed to install update: Download request failed with status: 404 Not Found', 'Check Now']);

    expect(fake.callsOf('check_for_updates').map((call) => call.args)).toEqual([{}, {}]);
    expect(fake.callsOf('install_update').map((call) => call.args)).toEqual([{}]);
    expect(fake.misuses).toEqual([]);
  });
});

describe('the theme', () => {
  beforeEach(() => {
    resetThemeForTests();
    window.localStorage.clear();
  });

  it('applies the stored preference, treats unknown values as system and stores a choice', async () => {
    window.localStorage.setItem('orvanta-ui-theme', 'light');
    mounted = await mount(ThemeDropdown);
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    byTestId(document, 'theme-button').click();
    await flush();
    byTestId(document, 'theme-dark').click();
    await flush();
    expect(window.localStorage.getItem('orvanta-ui-theme')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    mounted.unmount();

    resetThemeForTests();
    window.localStorage.setItem('orvanta-ui-theme', 'sepia');
    mounted = await mount(ThemeDropdown);
    expect(byTestId(document, 'theme-button').textContent).toContain('System');
  });
});
