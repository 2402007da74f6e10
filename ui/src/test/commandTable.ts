// The core's command table, as the router knows it: argument keys and their
// kinds. Written out apart from api/commands.ts on purpose, so that a key
// spelt wrong there cannot hide behind the same spelling here.
export type Kind = 'text' | 'optional text' | 'i32' | 'u32' | 'f32' | 'f64' | 'boolean' | 'bytes' | 'record';

export const coreCommands: Record<string, Record<string, Kind>> = {
  get_config: {},
  update_config: { config: 'record' },
  get_app_settings: {},
  update_app_settings: { settings: 'record' },
  get_logs: {},
  get_connection_status: {},
  get_system_accent_color: {},
  open_external: { url: 'text' },
  check_for_updates: {},
  install_update: {},
  show_window: {},
  minimize_window: {},
  show_splash_window: {},
  save_window_state: { x: 'i32', y: 'i32', width: 'u32', height: 'u32' },
  show_notification: {
    title: 'text',
    message: 'text',
    soundPath: 'optional text',
    imagePath: 'optional text',
    volume: 'f32',
    muted: 'boolean',
  },
  show_toast: { title: 'text', message: 'text', imagePath: 'optional text' },
  report_toast_size: { windowLabel: 'text', width: 'f64', height: 'f64' },
  get_notification_profiles: {},
  create_notification_profile: { profile: 'record' },
  update_notification_profile: { profile: 'record' },
  delete_notification_profile: { name: 'text' },
  show_countdown_window: { action: 'text', duration: 'u32' },
  confirm_action: { action: 'text' },
  cancel_action: { action: 'text' },
  send_trigger: { trigger: 'text' },
  get_virtual_cameras: {},
  add_camera_input: { name: 'text', deviceId: 'optional text' },
  remove_virtual_camera: { id: 'text' },
  update_virtual_camera_layers: { id: 'text', layers: 'record' },
  rename_scene: { id: 'text', name: 'text' },
  stop_virtual_output: { outputId: 'text' },
  send_virtual_frame: { outputId: 'text', frameData: 'bytes', width: 'u32', height: 'u32' },
  get_placeholder_image: {},
  get_placeholder_image_base64: {},
  set_placeholder_image: { path: 'text' },
  reset_placeholder_image: {},
  get_scene_placeholder_base64: { sceneId: 'text' },
  set_scene_placeholder: { sceneId: 'text', path: 'text' },
  reset_scene_placeholder: { sceneId: 'text' },
  check_virtualcam_support_cmd: {},
  show_stream_window: {},
  close_stream_window: {},
  open_stream_in_vlc: { url: 'text' },
  open_stream_in_mpv: { url: 'text' },
  open_stream_in_ffplay: { url: 'text' },
  start_go2rtc_stream: { rtspUrl: 'text' },
  stop_go2rtc_stream: {},
  ensure_dependencies: {},
  start_now_playing: {},
  stop_now_playing: {},
  detect_now_playing: {},
  get_now_playing_state: {},
  start_audio_meter: { deviceName: 'text' },
  stop_audio_meter: {},
  get_audio_devices: {},
};

function fits(kind: Kind, value: unknown): boolean {
  switch (kind) {
    case 'text':
      return typeof value === 'string';
    case 'optional text':
      return value === undefined || value === null || typeof value === 'string';
    case 'i32':
      return Number.isInteger(value) && (value as number) >= -2147483648 && (value as number) <= 2147483647;
    case 'u32':
      return Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 4294967295;
    case 'f32':
    case 'f64':
      return typeof value === 'number' && Number.isFinite(value);
    case 'boolean':
      return typeof value === 'boolean';
    case 'bytes':
      return Array.isArray(value) && value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255);
    case 'record':
      return typeof value === 'object' && value !== null;
  }
}

// Why a call would not reach its handler as meant, or null when it would.
export function checkCall(command: string, args: Record<string, unknown>): string | null {
  const table = coreCommands[command];
  if (!table) return `Command ${command} not found`;
  for (const key of Object.keys(args)) {
    if (!(key in table)) return `${command} has no argument ${key}`;
  }
  for (const [key, kind] of Object.entries(table)) {
    if (!fits(kind, args[key])) return `${command}: argument ${key} is not a ${kind} (${JSON.stringify(args[key])})`;
  }
  return null;
}
