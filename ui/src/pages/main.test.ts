// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { byTestId, flush, mount, typeInto } from '../test/mount';
import { initialConfig } from '../lib/config';
import type { Config, NotificationProfile } from '../api/types';
import Main from './Main.vue';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

const settings = { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 80, countdownDuration: 25 };

function storedConfig(): Config {
  const config = initialConfig();
  config.mqtt.broker = 'broker.lan';
  config.mqtt.password = 'hunter2';
  config.homeassistant.access_token = 'token-123';
  return config;
}

// The commands the core has today; the rest answer "not found".
function coreWithConfig(config: Config = storedConfig(), profiles: NotificationProfile[] = []) {
  const file = { config: structuredClone(config), profiles: structuredClone(profiles) };
  fake.handle('get_app_settings', () => settings);
  fake.handle('get_config', () => structuredClone(file.config));
  fake.handle('update_config', (args) => {
    file.config = structuredClone(args.config as Config);
    return null;
  });
  fake.handle('update_app_settings', () => null);
  fake.handle('get_connection_status', () => ({ connected: false, message: 'Connecting...' }));
  fake.handle('get_logs', () => ['first line', 'second line']);
  fake.handle('get_notification_profiles', () => structuredClone(file.profiles));
  fake.handle('update_notification_profile', () => null);
  fake.handle('show_window', () => null);
  fake.handle('save_window_state', () => null);
  return file;
}

let mounted: Awaited<ReturnType<typeof mount>> | undefined;
let consoleLines: string[];
beforeEach(() => {
  consoleLines = [];
  for (const level of ['log', 'error'] as const)
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      consoleLines.push(args.map((arg) => (typeof arg === 'string' ? arg : JSON.stringify(arg))).join(' '));
    });
});
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openTab(tab: string) {
  byTestId(document, `tab-${tab}`).click();
  await flush();
}

describe('the main window', () => {
  it('starts in order, goes on past failures and shows itself last', async () => {
    coreWithConfig();
    mounted = await mount(Main);
    await flush(30);
    expect(fake.calls.map((call) => call.command)).toEqual([
      'get_app_settings',
      'get_config',
      'ensure_dependencies',
      'get_connection_status',
      'get_logs',
      'get_notification_profiles',
      'show_window',
    ]);
    expect(consoleLines).toContain('Failed to ensure dependencies: Command ensure_dependencies not found');
    expect(fake.listenerCount('connection-status-changed')).toBe(1);
    expect(fake.listenerCount('show-countdown')).toBe(1);
    expect(fake.listenerCount('config-changed')).toBe(1);
    // Credentials never reach the console.
    const all = consoleLines.join('\n');
    expect(all).toContain('Loaded config:');
    expect(all).not.toContain('hunter2');
    expect(all).not.toContain('token-123');

    fake.emit('connection-status-changed', { connected: true, message: 'Connected' });
    await flush();
    expect(byTestId(document, 'connection-indicator').textContent).toContain('Connected');
    expect(byTestId(document, 'connection-badge').textContent).toContain('Connected to Home Assistant');

    mounted.unmount();
    mounted = undefined;
    for (const event of ['connection-status-changed', 'show-countdown', 'config-changed'])
      expect(fake.listenerCount(event), event).toBe(0);
    expect(fake.windowListenerCount()).toBe(0);
  });

  it('asks for the countdown with the event duration, or the setting when it is 0 or absent', async () => {
    coreWithConfig();
    fake.handle('show_countdown_window', () => null);
    mounted = await mount(Main);
    await flush(30);
    fake.emit('show-countdown', { action: 'lock', duration: 7 });
    fake.emit('show-countdown', { action: 'sleep', duration: 0 });
    fake.emit('show-countdown', { action: 'restart' });
    await flush();
    expect(fake.callsOf('show_countdown_window').map((call) => call.args)).toEqual([
      { action: 'lock', duration: 7 },
      { action: 'sleep', duration: 25 },
      { action: 'restart', duration: 25 },
    ]);
  });

  it('saves the window bounds once moves and resizes pause for 300 ms', async () => {
    vi.useFakeTimers();
    coreWithConfig();
    mounted = await mount(Main);
    for (let i = 0; i < 5; i += 1) {
      fake.moveWindow(i, i);
      await vi.advanceTimersByTimeAsync(100);
    }
    fake.resizeWindow(1000, 800);
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.callsOf('save_window_state')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(fake.callsOf('save_window_state').map((call) => call.args)).toEqual([{ x: 10, y: 20, width: 900, height: 700 }]);
  });

  it('saves every configuration change whole and in order, and shows the restart alert after an mqtt save', async () => {
    const file = coreWithConfig();
    mounted = await mount(Main);
    await flush(30);
    await openTab('settings');
    const port = byTestId(document, 'mqtt-port') as HTMLInputElement;
    for (const text of ['8', '88', '70000', '']) typeInto(port, text);
    await flush(30);
    const saved = fake.callsOf('update_config').map((call) => (call.args.config as Config).mqtt.port);
    // The edit ends as no port: the port saved before it goes back.
    expect(saved).toEqual([8, 88, 1883]);
    expect(file.config.mqtt.port).toBe(1883);
    // The rest of the stored record is kept, credentials included.
    expect(file.config.mqtt.password).toBe('hunter2');
    expect(file.config.homeassistant.access_token).toBe('token-123');
    expect(byTestId(document, 'restart-alert').textContent).toContain('Connection settings changed.');
    expect(consoleLines.join('\n')).not.toContain('hunter2');
  });

  it('does not save the placeholder values when the configuration could not be loaded', async () => {
    coreWithConfig();
    fake.handle('get_config', () => {
      throw 'Failed to load config: Failed to parse config.toml';
    });
    mounted = await mount(Main);
    await flush(30);
    await openTab('settings');
    typeInto(byTestId(document, 'mqtt-broker') as HTMLInputElement, 'typed');
    await flush(10);
    expect(fake.callsOf('update_config')).toHaveLength(0);
    expect(consoleLines.some((line) => line.startsWith('Failed to save config:'))).toBe(true);
  });

  it('ignores a reload that arrives while a save is pending', async () => {
    const file = coreWithConfig();
    let release: () => void = () => {};
    fake.handle('update_config', (args) => {
      file.config = structuredClone(args.config as Config);
      return new Promise<null>((resolve) => (release = () => resolve(null)));
    });
    mounted = await mount(Main);
    await flush(30);
    await openTab('settings');
    const broker = byTestId(document, 'mqtt-broker') as HTMLInputElement;
    typeInto(broker, 'a');
    await flush();
    // Another window saved meanwhile; its event must not undo the typing.
    file.config.mqtt.broker = 'other';
    fake.emit('config-changed', null);
    await flush(20);
    expect(broker.value).toBe('a');
    release();
    await flush(20);
    // With nothing pending, a reload shows the file again.
    fake.emit('config-changed', null);
    await flush(20);
    expect(broker.value).toBe('other');
  });

  it('keeps a stored image when a profile is edited, and writes log lines as text', async () => {
    const profile: NotificationProfile = {
      name: 'door',
      title: '<img src=x onerror="window.hacked=1">',
      message: 'Someone is there',
      sound_path: null,
      image_path: '/pictures/door.png',
      enabled: false,
      volume: 0.5,
      muted: true,
    };
    coreWithConfig(storedConfig(), [profile]);
    fake.handle('get_logs', () => ['<b>bold</b> line']);
    mounted = await mount(Main);
    await flush(30);
    await openTab('notifications');
    expect(document.querySelector('[data-profile="door"] img')).toBeNull();
    expect(document.querySelector('[data-profile="door"]')!.textContent).toContain('<img src=x');
    byTestId(document, 'edit-profile').querySelector('button')!.click();
    await flush();
    typeInto(byTestId(document, 'edit-title') as HTMLInputElement, 'Door');
    byTestId(document, 'save-profile').querySelector('button')!.click();
    await flush(10);
    expect(fake.callsOf('update_notification_profile').map((call) => call.args.profile)).toEqual([
      { ...profile, title: 'Door', enabled: true, muted: false },
    ]);

    await openTab('logs');
    expect(document.querySelector('[data-testid="log-lines"] b')).toBeNull();
    expect(byTestId(document, 'log-lines').textContent).toContain('<b>bold</b> line');
  });

  it('checks for updates 5 s after start and then every 30 minutes, and polls now playing only when enabled at start', async () => {
    vi.useFakeTimers();
    const config = storedConfig();
    config.now_playing.enabled = true;
    coreWithConfig(config);
    fake.handle('check_for_updates', () => ({ current_version: '1.0.0', new_version: '1.1.0', body: null }));
    fake.handle('start_now_playing', () => null);
    let state = { active: true, track: null as string | null, artist: null as string | null, status: 'Listening...', log: [] };
    fake.handle('get_now_playing_state', () => state);
    mounted = await mount(Main);
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf('check_for_updates')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf('check_for_updates')).toHaveLength(1);
    expect(byTestId(document, 'now-playing').textContent).toContain('Listening...');
    state = { ...state, track: 'Song', artist: '', status: 'Playing' };
    await vi.advanceTimersByTimeAsync(3000);
    const bar = byTestId(document, 'now-playing');
    expect(bar.querySelector('.track')?.textContent).toBe('Song');
    expect(bar.querySelector('.artist')).toBeNull();
    await vi.advanceTimersByTimeAsync(1_800_000 - 8000);
    expect(fake.callsOf('check_for_updates')).toHaveLength(2);
    // An update found by the timer reaches the Settings page at once.
    await openTab('settings');
    expect(byTestId(document, 'update-text').textContent).toBe('Update available: v1.1.0');

    const polls = fake.callsOf('get_now_playing_state').length;
    mounted.unmount();
    mounted = undefined;
    await vi.advanceTimersByTimeAsync(10_000_000);
    expect(fake.callsOf('get_now_playing_state').length).toBe(polls);
  });

  it('does not poll now playing when it is off at start, or when starting it fails', async () => {
    for (const enabled of [false, true]) {
      vi.useFakeTimers();
      const config = storedConfig();
      config.now_playing.enabled = enabled;
      coreWithConfig(config);
      mounted = await mount(Main);
      await vi.advanceTimersByTimeAsync(20_000);
      expect(fake.callsOf('start_now_playing')).toHaveLength(enabled ? 1 : 0);
      expect(fake.callsOf('get_now_playing_state')).toHaveLength(0);
      expect(document.querySelector('[data-testid="now-playing"]')).toBeNull();
      if (enabled) expect(consoleLines).toContain('Failed to auto-start Now Playing: Command start_now_playing not found');
      mounted.unmount();
      mounted = undefined;
      fake.reset();
    }
  });

  it('detects a song from the footer once at a time and shows the match or "No match found"', async () => {
    vi.useFakeTimers();
    const config = storedConfig();
    config.now_playing.enabled = true;
    coreWithConfig(config);
    fake.handle('start_now_playing', () => null);
    fake.handle('get_now_playing_state', () => ({ active: true, track: null, artist: null, status: 'Idle', log: [] }));
    const replies: ((value: unknown) => void)[] = [];
    fake.handle('detect_now_playing', () => new Promise((resolve) => replies.push(resolve)));
    mounted = await mount(Main);
    await vi.advanceTimersByTimeAsync(3000);
    const button = byTestId(document, 'detect-song') as HTMLButtonElement;
    button.click();
    await flush();
    expect(button.disabled).toBe(true);
    button.click();
    expect(fake.callsOf('detect_now_playing')).toHaveLength(1);
    replies[0]({ track: '', artist: '', source: 'acoustid' });
    await flush();
    const bar = byTestId(document, 'now-playing');
    expect(bar.textContent).toContain('No match found');
    expect(button.disabled).toBe(false);
    button.click();
    await flush();
    replies[1]({ track: 'Heroes', artist: 'David Bowie', source: 'acoustid' });
    await flush();
    expect(bar.querySelector('.track')?.textContent).toBe('Heroes');
    expect(bar.querySelector('.artist')?.textContent).toBe('David Bowie');
  });

  it('shows why the profiles could not be listed in place of an empty list, until they can', async () => {
    const file = coreWithConfig();
    const reason =
      "Failed to load notification profiles: Failed to parse notifications.toml: Error while parsing table header: expected ']', saw '\\n' at line 1 column 19";
    let broken = true;
    fake.handle('get_notification_profiles', () => {
      if (broken) throw reason;
      return structuredClone(file.profiles);
    });
    fake.handle('create_notification_profile', () => {
      throw reason;
    });
    mounted = await mount(Main);
    await flush(30);
    await openTab('notifications');
    expect(byTestId(document, 'load-refusal').textContent).toBe(reason);
    expect(document.querySelector('.empty')).toBeNull();

    broken = false;
    typeInto(byTestId(document, 'new-name') as HTMLInputElement, 'door');
    typeInto(byTestId(document, 'new-title') as HTMLInputElement, 'Door');
    await flush();
    byTestId(document, 'create-profile').querySelector('button')!.click();
    await flush(20);
    expect(document.querySelector('[data-testid="load-refusal"]')).toBeNull();
    expect(document.querySelector('.empty')?.textContent).toBe('No notification profiles yet');
  });

  it('shows a refused create, edit or delete on the page and keeps what was typed', async () => {
    const door: NotificationProfile = {
      name: 'door',
      title: 'Door',
      message: 'Someone is there',
      sound_path: null,
      image_path: null,
      enabled: true,
      volume: 1,
      muted: false,
    };
    const file = coreWithConfig(storedConfig(), [door]);
    fake.handle('create_notification_profile', (args) => {
      const profile = args.profile as NotificationProfile;
      if (file.profiles.some((existing) => existing.name === profile.name))
        throw `A profile named "${profile.name}" exists already`;
      file.profiles.push(profile);
      return null;
    });
    fake.handle('delete_notification_profile', () => {
      throw 'Failed to save notification profiles: disk full';
    });
    mounted = await mount(Main);
    await flush(30);
    await openTab('notifications');
    const name = byTestId(document, 'new-name') as HTMLInputElement;
    const title = byTestId(document, 'new-title') as HTMLInputElement;
    typeInto(name, 'door');
    typeInto(title, 'Another door');
    await flush();
    byTestId(document, 'create-profile').querySelector('button')!.click();
    await flush(20);
    expect(byTestId(document, 'create-refusal').textContent).toBe(
      'Profile not created: A profile named "door" exists already',
    );
    expect([name.value, title.value]).toEqual(['door', 'Another door']);

    typeInto(name, 'a+b');
    await flush();
    byTestId(document, 'create-profile').querySelector('button')!.click();
    await flush(20);
    expect(document.querySelector('[data-testid="create-refusal"]')).toBeNull();
    expect([name.value, title.value]).toEqual(['', '']);
    expect(document.querySelector('[data-profile="a+b"]')).not.toBeNull();

    document.querySelector('[data-profile="door"] [data-testid="delete-profile"] button')!.dispatchEvent(
      new MouseEvent('click', { bubbles: true }),
    );
    await flush(20);
    expect(byTestId(document, 'list-refusal').textContent).toBe(
      'Profile "door" not deleted: Failed to save notification profiles: disk full',
    );

    fake.handle('update_notification_profile', () => {
      throw 'Missing argument profile';
    });
    document.querySelector('[data-profile="door"] [data-testid="edit-profile"] button')!.dispatchEvent(
      new MouseEvent('click', { bubbles: true }),
    );
    await flush();
    typeInto(byTestId(document, 'edit-title') as HTMLInputElement, 'Front door');
    byTestId(document, 'save-profile').querySelector('button')!.click();
    await flush(20);
    expect(byTestId(document, 'edit-refusal').textContent).toBe('Changes not saved: Missing argument profile');
    expect((byTestId(document, 'edit-title') as HTMLInputElement).value).toBe('Front door');
  });

  it('starts and stops detection when Enable Now Playing is saved, and shows a failed start', async () => {
    vi.useFakeTimers();
    const file = coreWithConfig();
    let running = false;
    fake.handle('start_now_playing', () => {
      if (running) throw 'Now Playing is already running';
      running = true;
      return null;
    });
    fake.handle('stop_now_playing', () => {
      running = false;
      return null;
    });
    fake.handle('get_now_playing_state', () => ({ active: running, track: null, artist: null, status: '', log: [] }));
    mounted = await mount(Main);
    await vi.advanceTimersByTimeAsync(100);
    await openTab('settings');
    const toggle = () => byTestId(document, 'now-playing-enabled');
    toggle().click();
    await vi.advanceTimersByTimeAsync(100);
    expect(file.config.now_playing.enabled).toBe(true);
    expect(fake.callsOf('start_now_playing')).toHaveLength(1);
    expect(running).toBe(true);
    // The footer's poll runs from now on.
    const polls = fake.callsOf('get_now_playing_state').length;
    await vi.advanceTimersByTimeAsync(3000);
    expect(fake.callsOf('get_now_playing_state').length).toBeGreaterThan(polls);

    toggle().click();
    await vi.advanceTimersByTimeAsync(100);
    expect(fake.callsOf('stop_now_playing')).toHaveLength(1);
    expect(running).toBe(false);

    running = true; // a loop the switch does not know of
    toggle().click();
    await vi.advanceTimersByTimeAsync(100);
    expect(byTestId(document, 'now-playing-problem').textContent).toBe(
      'Detection did not start: Now Playing is already running',
    );
  });

  it('shows on the Logs page what became of a quick action, and lines the core added since', async () => {
    coreWithConfig();
    let lines = ['Connecting to broker.lan:1883...'];
    fake.handle('get_logs', () => [...lines]);
    fake.handle('send_trigger', () => {
      lines = ['Trigger not sent: user_active (Home Assistant is not linked)', ...lines];
      throw 'Trigger not sent: Home Assistant is not linked';
    });
    mounted = await mount(Main);
    await flush(30);
    byTestId(document, 'tab-dashboard').click();
    await flush();
    document.querySelector<HTMLElement>('[data-trigger="user_active"]')!.click();
    await flush(20);
    await openTab('logs');
    expect(byTestId(document, 'log-lines').textContent).toContain(
      'Trigger not sent: user_active (Home Assistant is not linked)',
    );
    expect(byTestId(document, 'log-lines').textContent).not.toContain('Trigger sent');

    // A power request refused after its countdown (in another window).
    lines = ["Failed to execute restart: System action 'restart' is not allowed by the settings", ...lines];
    await openTab('dashboard');
    await openTab('logs');
    expect(byTestId(document, 'log-lines').textContent).toContain("System action 'restart' is not allowed");
    lines = ['Lost the connection to the MQTT broker: gone', ...lines];
    fake.emit('log-message', 'Lost the connection to the MQTT broker: gone');
    await flush(20);
    expect(byTestId(document, 'log-lines').textContent).toContain('Lost the connection to the MQTT broker: gone');
  });
});
