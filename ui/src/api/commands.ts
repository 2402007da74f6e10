// Every command the pages call, with its argument keys, and a typed wrapper
// for each. Pages import the wrappers, never the bridge: a key spelt wrong
// here fails the unit tests, which check every call against the core's table.
import { invoke } from '../bridge';
import { byteArrayJson } from '../jsonText';
import type {
  AppSettings,
  Config,
  ConnectionStatus,
  DependencyStatus,
  DetectedTrack,
  NotificationProfile,
  Layer,
  NowPlayingState,
  UpdateInfo,
  VirtualCamerasData,
  VirtualCamSupport,
} from './types';

// Argument keys in the order the core reads them; a trailing "?" marks an
// optional text, which may be left out or sent as null.
export const commandArguments = {
  get_config: [],
  update_config: ['config'],
  get_app_settings: [],
  update_app_settings: ['settings'],
  get_logs: [],
  get_connection_status: [],
  get_system_accent_color: [],
  open_external: ['url'],
  check_for_updates: [],
  install_update: [],
  show_window: [],
  minimize_window: [],
  save_window_state: ['x', 'y', 'width', 'height'],
  show_notification: ['title', 'message', 'soundPath?', 'imagePath?', 'volume', 'muted'],
  report_toast_size: ['windowLabel', 'width', 'height'],
  get_notification_profiles: [],
  create_notification_profile: ['profile'],
  update_notification_profile: ['profile'],
  delete_notification_profile: ['name'],
  show_countdown_window: ['action', 'duration'],
  confirm_action: ['action'],
  cancel_action: ['action'],
  send_trigger: ['trigger'],
  get_virtual_cameras: [],
  add_camera_input: ['name', 'deviceId?'],
  remove_virtual_camera: ['id'],
  rename_scene: ['id', 'name'],
  update_virtual_camera_layers: ['id', 'layers'],
  send_virtual_frame: ['outputId', 'frameData', 'width', 'height'],
  stop_virtual_output: ['outputId'],
  check_virtualcam_support_cmd: [],
  get_scene_placeholder_base64: ['sceneId'],
  set_scene_placeholder: ['sceneId', 'path'],
  reset_scene_placeholder: ['sceneId'],
  get_placeholder_image_base64: [],
  set_placeholder_image: ['path'],
  reset_placeholder_image: [],
  show_stream_window: [],
  close_stream_window: [],
  start_go2rtc_stream: ['rtspUrl'],
  stop_go2rtc_stream: [],
  ensure_dependencies: [],
  start_now_playing: [],
  stop_now_playing: [],
  detect_now_playing: [],
  get_now_playing_state: [],
  start_audio_meter: ['deviceName'],
  stop_audio_meter: [],
  get_audio_devices: [],
} as const satisfies Record<string, readonly string[]>;

export type CommandName = keyof typeof commandArguments;

function call<T>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(command, args);
}

// Configuration, settings and status.
export const getConfig = () => call<Config>('get_config');
export const updateConfig = (config: Config) => call<null>('update_config', { config });
export const getAppSettings = () => call<AppSettings>('get_app_settings');
export const updateAppSettings = (settings: AppSettings) => call<null>('update_app_settings', { settings });
export const getLogs = () => call<string[]>('get_logs');
export const getConnectionStatus = () => call<ConnectionStatus>('get_connection_status');
export const getSystemAccentColor = () => call<string>('get_system_accent_color');
export const openExternal = (url: string) => call<null>('open_external', { url });

// Updates.
export const checkForUpdates = () => call<UpdateInfo | null>('check_for_updates');
export const installUpdate = () => call<null>('install_update');

// Windows.
export const showWindow = () => call<null>('show_window');
export const minimizeWindow = () => call<null>('minimize_window');
export const saveWindowState = (x: number, y: number, width: number, height: number) =>
  call<null>('save_window_state', { x, y, width, height });

// Notifications and toasts.
export interface NotificationRequest {
  title: string;
  message: string;
  soundPath: string | null;
  imagePath: string | null;
  volume: number;
  muted: boolean;
}
export const showNotification = (request: NotificationRequest) =>
  call<null>('show_notification', {
    title: request.title,
    message: request.message,
    soundPath: request.soundPath,
    imagePath: request.imagePath,
    volume: request.volume,
    muted: request.muted,
  });
export const reportToastSize = (windowLabel: string, width: number, height: number) =>
  call<null>('report_toast_size', { windowLabel, width, height });
export const getNotificationProfiles = () => call<NotificationProfile[]>('get_notification_profiles');
export const createNotificationProfile = (profile: NotificationProfile) =>
  call<null>('create_notification_profile', { profile });
export const updateNotificationProfile = (profile: NotificationProfile) =>
  call<null>('update_notification_profile', { profile });
export const deleteNotificationProfile = (name: string) => call<null>('delete_notification_profile', { name });

// Power actions and triggers.
export const showCountdownWindow = (action: string, duration: number) =>
  call<null>('show_countdown_window', { action, duration });
export const confirmAction = (action: string) => call<null>('confirm_action', { action });
export const cancelAction = (action: string) => call<null>('cancel_action', { action });
export const sendTrigger = (trigger: string) => call<string>('send_trigger', { trigger });

// Scenes and their virtual cameras.
export const getVirtualCameras = () => call<VirtualCamerasData>('get_virtual_cameras');
export const addCameraInput = (name: string, deviceId: string | null) =>
  call<VirtualCamerasData>('add_camera_input', { name, deviceId });
export const removeVirtualCamera = (id: string) => call<VirtualCamerasData>('remove_virtual_camera', { id });
export const renameScene = (id: string, name: string) => call<VirtualCamerasData>('rename_scene', { id, name });
export const updateVirtualCameraLayers = (id: string, layers: Layer[]) =>
  call<VirtualCamerasData>('update_virtual_camera_layers', { id, layers });
// The JPEG's bytes travel as a JSON array of numbers, the form the core reads.
export const sendVirtualFrame = (outputId: string, frameData: Uint8Array, width: number, height: number) =>
  call<null>('send_virtual_frame', { outputId, frameData: byteArrayJson(frameData), width, height });
export const stopVirtualOutput = (outputId: string) => call<null>('stop_virtual_output', { outputId });
export const checkVirtualcamSupport = () => call<VirtualCamSupport>('check_virtualcam_support_cmd');
export const getScenePlaceholderBase64 = (sceneId: string) => call<string | null>('get_scene_placeholder_base64', { sceneId });
export const setScenePlaceholder = (sceneId: string, path: string) => call<string>('set_scene_placeholder', { sceneId, path });
export const resetScenePlaceholder = (sceneId: string) => call<null>('reset_scene_placeholder', { sceneId });

// Placeholder image, stream window and tools.
export const getPlaceholderImageBase64 = () => call<string | null>('get_placeholder_image_base64');
export const setPlaceholderImage = (path: string) => call<string>('set_placeholder_image', { path });
export const resetPlaceholderImage = () => call<null>('reset_placeholder_image');
export const showStreamWindow = () => call<null>('show_stream_window');
export const closeStreamWindow = () => call<null>('close_stream_window');
export const startGo2rtcStream = (rtspUrl: string) => call<string>('start_go2rtc_stream', { rtspUrl });
export const stopGo2rtcStream = () => call<null>('stop_go2rtc_stream');
export const ensureDependencies = () => call<DependencyStatus>('ensure_dependencies');

// Now playing and the audio meter.
export const startNowPlaying = () => call<null>('start_now_playing');
export const stopNowPlaying = () => call<null>('stop_now_playing');
export const detectNowPlaying = () => call<DetectedTrack>('detect_now_playing');
export const getNowPlayingState = () => call<NowPlayingState>('get_now_playing_state');
export const startAudioMeter = (deviceName: string) => call<null>('start_audio_meter', { deviceName });
export const stopAudioMeter = () => call<null>('stop_audio_meter');
export const getAudioDevices = () => call<string[]>('get_audio_devices');
