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

// The port field's value as the port to store. The core refuses a whole
// configuration whose port lies outside 0..65535, so no text may give one.
export function portFromField(value: number | string): number {
  const number = typeof value === 'number' ? value : Number(String(value).trim());
  if (!Number.isFinite(number)) return defaultPort;
  const whole = Math.trunc(number);
  if (whole <= 0) return defaultPort;
  return Math.min(whole, 65535);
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
