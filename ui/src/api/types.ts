// JSON forms of the records the core exchanges with the pages.

export interface HomeAssistantConfig {
  url: string | null;
  access_token: string | null;
}
export interface MqttConfig {
  broker: string;
  port: number;
  username: string | null;
  password: string | null;
}
export interface TriggersConfig {
  monitor_idle: boolean;
  idle_timeout: number;
  monitor_screen_lock: boolean;
}
export interface ActionsConfig {
  allow_shutdown: boolean;
  allow_restart: boolean;
  allow_lock: boolean;
  allow_sleep: boolean;
  confirm_shutdown: boolean;
  confirm_restart: boolean;
}
export interface CameraConfig {
  stream_url: string | null;
}
export interface VirtualCamerasConfig {
  placeholder_image: string | null;
}
export interface NowPlayingConfig {
  enabled: boolean;
  audio_device: string | null;
  acoustid_api_key: string | null;
  discord_app_id: string | null;
  snippet_duration: number;
  check_interval: number;
}
export interface Config {
  homeassistant: HomeAssistantConfig;
  mqtt: MqttConfig;
  triggers: TriggersConfig;
  actions: ActionsConfig;
  camera: CameraConfig;
  virtual_cameras?: VirtualCamerasConfig;
  now_playing: NowPlayingConfig;
}
export type ConfigSection = keyof Config;

export interface AppSettings {
  autoStart: boolean;
  startMinimized: boolean;
  minimizeToTray: boolean;
  masterVolume: number;
  countdownDuration: number;
}

export interface NotificationProfile {
  name: string;
  title: string;
  message: string;
  sound_path: string | null;
  image_path?: string | null;
  enabled: boolean;
  volume: number;
  muted: boolean;
}

export interface ConnectionStatus {
  connected: boolean;
  message: string;
}

export interface NowPlayingState {
  active: boolean;
  track: string | null;
  artist: string | null;
  status: string;
  log: string[];
}

export interface DetectedTrack {
  track: string;
  artist: string;
  source: string;
}

export interface UpdateInfo {
  current_version: string;
  new_version: string;
  body: string | null;
}

export interface DependencyStatus {
  ffmpeg: boolean;
  go2rtc: boolean;
}

export interface CountdownRequest {
  action: string;
  duration?: number;
}
