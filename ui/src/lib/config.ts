// The main window's starting values and the rules for edited fields.
import type { AppSettings, Config, ConfigSection, NowPlayingState } from '../api/types';

// Shown until get_config answers; never saved (see configSaver.ts).
export function initialConfig(): Config {
  return {
    mqtt: { broker: 'homeassistant.local', port: 1883, username: null, password: null },
    triggers: { monitor_idle: true, idle_timeout: 300, monitor_screen_lock: true },
    actions: {
      allow_shutdown: true,
      allow_restart: true,
      allow_lock: true,
      allow_sleep: true,
      confirm_shutdown: true,
      confirm_restart: true,
    },
    homeassistant: { url: null, access_token: null },
    camera: { stream_url: null },
    now_playing: {
      enabled: false,
      audio_device: null,
      acoustid_api_key: null,
      discord_app_id: null,
      snippet_duration: 15,
      check_interval: 30,
    },
  };
}

export function initialSettings(): AppSettings {
  return { autoStart: false, startMinimized: false, minimizeToTray: false, masterVolume: 100, countdownDuration: 10 };
}

export function initialNowPlaying(): NowPlayingState {
  return { active: false, track: null, artist: null, status: '', log: [] };
}

export const defaultPort = 1883;
export const portRange = { min: 1, max: 65535 } as const;

export type FieldReading<T> = { value: T } | { refusal: string };

// The port field's text as the port to store, or why it is none: only a
// whole decimal number from 1 to 65535 is a port ("0x50", "1e3" and
// "18871.9" are none, whatever JavaScript would read them as).
export function portFromField(text: string): FieldReading<number> {
  const trimmed = text.trim();
  const port = /^[0-9]{1,5}$/.test(trimmed) ? Number(trimmed) : Number.NaN;
  if (!(port >= portRange.min && port <= portRange.max))
    return { refusal: `Not saved: the port must be a whole number from ${portRange.min} to ${portRange.max}` };
  return { value: port };
}

// The broker field's text as the host to store, without the blanks a paste
// brings around it: an empty one is never stored.
export function brokerFromField(text: string): FieldReading<string> {
  const host = text.trim();
  if (host === '') return { refusal: 'Not saved: the broker needs a host name or IP address' };
  return { value: host };
}

export function textOrNull(value: string): string | null {
  return value === '' ? null : value;
}

// A copy with `section.key` set; the other sections are shared.
export function withChange(config: Config, section: ConfigSection, key: string, value: unknown): Config {
  const current = (config[section] ?? {}) as unknown as Record<string, unknown>;
  return { ...config, [section]: { ...current, [key]: value } };
}

const secrets: [ConfigSection, string][] = [
  ['mqtt', 'password'],
  ['homeassistant', 'access_token'],
  ['now_playing', 'acoustid_api_key'],
];

// What console lines may show of a configuration: credentials are masked.
export function redactConfig(config: unknown): unknown {
  if (typeof config !== 'object' || config === null) return config;
  const copy: Record<string, unknown> = { ...(config as Record<string, unknown>) };
  for (const [section, key] of secrets) {
    const value = copy[section];
    if (typeof value !== 'object' || value === null) continue;
    const inner = value as Record<string, unknown>;
    if (inner[key] !== null && inner[key] !== undefined) copy[section] = { ...inner, [key]: '[redacted]' };
  }
  return copy;
}
