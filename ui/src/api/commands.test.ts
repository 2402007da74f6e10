import { describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { coreCommands } from '../test/commandTable';
import * as commands from './commands';
import type { Config, NotificationProfile } from './types';
import { initialConfig, initialSettings } from '../lib/config';
import { createLayer } from '../lib/layers';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

const profile: NotificationProfile = {
  name: 'door',
  title: 'Ding',
  message: 'Dong',
  sound_path: null,
  image_path: null,
  enabled: true,
  volume: 1,
  muted: false,
};

describe('command wrappers', () => {
  it('name only commands of the core and their argument keys', () => {
    for (const [name, keys] of Object.entries(commands.commandArguments)) {
      expect(coreCommands, name).toHaveProperty(name);
      const expected = Object.entries(coreCommands[name]).map(([key, kind]) => (kind === 'optional text' ? `${key}?` : key));
      expect(keys, name).toEqual(expected);
    }
  });

  it('send every call in a form the router accepts', async () => {
    const config: Config = initialConfig();
    const calls: [string, () => Promise<unknown>][] = [
      ['get_config', () => commands.getConfig()],
      ['update_config', () => commands.updateConfig(config)],
      ['get_app_settings', () => commands.getAppSettings()],
      ['update_app_settings', () => commands.updateAppSettings(initialSettings())],
      ['get_logs', () => commands.getLogs()],
      ['get_connection_status', () => commands.getConnectionStatus()],
      ['get_system_accent_color', () => commands.getSystemAccentColor()],
      ['open_external', () => commands.openExternal('https://example.org/')],
      ['check_for_updates', () => commands.checkForUpdates()],
      ['install_update', () => commands.installUpdate()],
      ['show_window', () => commands.showWindow()],
      ['minimize_window', () => commands.minimizeWindow()],
      ['save_window_state', () => commands.saveWindowState(-50, 10, 900, 700)],
      [
        'show_notification',
        () =>
          commands.showNotification({ title: 't', message: 'm', soundPath: null, imagePath: null, volume: 0.5, muted: true }),
      ],
      ['report_toast_size', () => commands.reportToastSize('toast_0', 400, 100)],
      ['get_notification_profiles', () => commands.getNotificationProfiles()],
      ['create_notification_profile', () => commands.createNotificationProfile(profile)],
      ['update_notification_profile', () => commands.updateNotificationProfile(profile)],
      ['delete_notification_profile', () => commands.deleteNotificationProfile('door')],
      ['show_countdown_window', () => commands.showCountdownWindow('lock', 10)],
      ['confirm_action', () => commands.confirmAction('lock')],
      ['cancel_action', () => commands.cancelAction('lock')],
      ['send_trigger', () => commands.sendTrigger('user_idle')],
      ['get_virtual_cameras', () => commands.getVirtualCameras()],
      ['add_camera_input', () => commands.addCameraInput('Desk', null)],
      ['remove_virtual_camera', () => commands.removeVirtualCamera('id-1')],
      ['rename_scene', () => commands.renameScene('id-1', 'Studio')],
      ['update_virtual_camera_layers', () => commands.updateVirtualCameraLayers('id-1', [createLayer('text', 0, null)])],
      ['send_virtual_frame', () => commands.sendVirtualFrame('id-1', Uint8Array.of(0xff, 0xd8, 0xff, 0xd9), 1920, 1080)],
      ['stop_virtual_output', () => commands.stopVirtualOutput('id-1')],
      ['check_virtualcam_support_cmd', () => commands.checkVirtualcamSupport()],
      ['get_scene_placeholder_base64', () => commands.getScenePlaceholderBase64('id-1')],
      ['set_scene_placeholder', () => commands.setScenePlaceholder('id-1', '/tmp/a.png')],
      ['reset_scene_placeholder', () => commands.resetScenePlaceholder('id-1')],
      ['get_placeholder_image_base64', () => commands.getPlaceholderImageBase64()],
      ['set_placeholder_image', () => commands.setPlaceholderImage('/tmp/a.png')],
      ['reset_placeholder_image', () => commands.resetPlaceholderImage()],
      ['show_stream_window', () => commands.showStreamWindow()],
      ['close_stream_window', () => commands.closeStreamWindow()],
      ['start_go2rtc_stream', () => commands.startGo2rtcStream('rtsp://camera/1')],
      ['stop_go2rtc_stream', () => commands.stopGo2rtcStream()],
      ['ensure_dependencies', () => commands.ensureDependencies()],
      ['start_now_playing', () => commands.startNowPlaying()],
      ['stop_now_playing', () => commands.stopNowPlaying()],
      ['detect_now_playing', () => commands.detectNowPlaying()],
      ['get_now_playing_state', () => commands.getNowPlayingState()],
      ['start_audio_meter', () => commands.startAudioMeter('Mic')],
      ['stop_audio_meter', () => commands.stopAudioMeter()],
      ['get_audio_devices', () => commands.getAudioDevices()],
    ];
    for (const [name] of calls) fake.handle(name, () => null);
    for (const [, run] of calls) await run();
    expect(fake.calls.map((call) => call.command)).toEqual(calls.map(([name]) => name));
    // Every command of the wrapper table was exercised.
    expect(new Set(calls.map(([name]) => name))).toEqual(new Set(Object.keys(commands.commandArguments)));
  });

  it('reject a command the core does not have as the router does', async () => {
    await expect(commands.confirmAction('lock')).rejects.toBe('Command confirm_action not found');
  });
});

describe('the fake bridge', () => {
  it('refuses unknown names, unknown keys, missing keys and wrong kinds', async () => {
    const cases: [string, Record<string, unknown>, string][] = [
      ['get_configs', {}, 'Command get_configs not found'],
      ['send_trigger', { triggers: 'x' }, 'send_trigger has no argument triggers'],
      ['report_toast_size', { windowLabel: 'toast_0', width: 400 }, 'report_toast_size: argument height'],
      ['save_window_state', { x: 0, y: 0, width: 800.5, height: 600 }, 'save_window_state: argument width'],
      ['show_countdown_window', { action: 'lock', duration: -1 }, 'show_countdown_window: argument duration'],
    ];
    for (const [command, args, problem] of cases) {
      await expect(fake.invoke(command, args)).rejects.toContain(problem);
    }
    expect(fake.misuses).toHaveLength(cases.length);
    fake.misuses.length = 0;
  });
});
