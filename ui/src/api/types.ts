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

// The scene model (virtual_cameras.json): an input and an output with the
// same id form one scene.
export type LayerType = 'camera_source' | 'image' | 'color' | 'text';

export interface LayerTransform {
  x: number;
  y: number;
  width: number;
  height: number;
  rotation: number;
  opacity: number;
  z_index: number;
  crop_top: number;
  crop_right: number;
  crop_bottom: number;
  crop_left: number;
  border_radius: number;
  corner_smoothing: number;
}

export interface Layer {
  id: string;
  name: string;
  type: LayerType;
  source_id: string | null;
  visible: boolean;
  transform: LayerTransform;
  color: string | null;
  image_path: string | null;
  text: string | null;
  font_family: string | null;
  font_size: number | null;
  text_color: string | null;
}

export interface VirtualCameraInput {
  id: string;
  name: string;
  type: 'camera' | 'desktop';
  device_id: string | null;
}

export interface VirtualCameraOutput {
  id: string;
  name: string;
  width: number;
  height: number;
  fps: number;
  layers: Layer[];
  enabled: boolean;
  source_guid?: string | null;
  placeholder_image?: string | null;
}

export interface VirtualCamerasData {
  inputs: VirtualCameraInput[];
  outputs: VirtualCameraOutput[];
}

export interface VirtualCamSupport {
  supported: boolean;
  driver: string;
  message: string;
  install_url: string;
}
