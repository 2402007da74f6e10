import { describe, expect, it } from 'vitest';
import { brokerFromField, initialConfig, portFromField, redactConfig, textOrNull, withChange } from './config';
import { editedProfile, profileFromForm, roundVolume, soundFileName, sortedProfiles, canCreate } from './profiles';
import { meterIsLoud, meterLabel, meterWidthPercent } from './meter';
import type { NotificationProfile } from '../api/types';

describe('configuration fields', () => {
  it('stores a port only when the field holds one, and says why not otherwise', () => {
    const refused = 'Not saved: the port must be a whole number from 1 to 65535';
    const cases: [string, number | null][] = [
      ['', null],
      ['   ', null],
      ['0', null],
      ['-1', null],
      ['-', null],
      ['abc', null],
      ['1883bc', null],
      ['99999', null],
      ['65536', null],
      ['1e12', null],
      ['NaN', null],
      ['Infinity', null],
      ['1', 1],
      ['1883', 1883],
      [' 8883 ', 8883],
      ['65535', 65535],
      ['01883', 1883],
      ['1883.7', null],
      ['18871.9', null],
      ['1883.', null],
      ['0x50', null],
      ['1e3', null],
      ['+1883', null],
      ['1_883', null],
      ['１８８３', null],
    ];
    for (const [text, port] of cases)
      expect(portFromField(text), JSON.stringify(text)).toEqual(port === null ? { refusal: refused } : { value: port });
  });

  it('never stores an empty broker, and stores a host without the blanks around it', () => {
    const refused = { refusal: 'Not saved: the broker needs a host name or IP address' };
    expect(brokerFromField('')).toEqual(refused);
    expect(brokerFromField('  ')).toEqual(refused);
    expect(brokerFromField('broker.lan')).toEqual({ value: 'broker.lan' });
    expect(brokerFromField(' 127.0.0.1 \t')).toEqual({ value: '127.0.0.1' });
  });

  it('stores emptied optional texts as null', () => {
    expect(textOrNull('')).toBeNull();
    expect(textOrNull(' ')).toBe(' ');
  });

  it('changes one key and keeps the rest', () => {
    const before = initialConfig();
    const after = withChange(before, 'mqtt', 'broker', 'broker.lan');
    expect(after.mqtt).toEqual({ ...before.mqtt, broker: 'broker.lan' });
    expect(before.mqtt.broker).toBe('homeassistant.local');
    expect(after.triggers).toBe(before.triggers);
  });

  it('masks the credentials in console lines', () => {
    const config = initialConfig();
    config.mqtt.password = 'hunter2';
    config.homeassistant.access_token = 'token-123';
    config.now_playing.acoustid_api_key = 'key-456';
    const shown = JSON.stringify(redactConfig(config));
    for (const secret of ['hunter2', 'token-123', 'key-456']) expect(shown).not.toContain(secret);
    expect(config.mqtt.password).toBe('hunter2');
    expect((redactConfig(initialConfig()) as typeof config).mqtt.password).toBeNull();
  });
});

describe('profiles', () => {
  const stored: NotificationProfile = {
    name: 'door',
    title: 'Old',
    message: 'Old message',
    sound_path: '/s/bell.wav',
    image_path: '/pictures/door.png',
    enabled: false,
    volume: 0.4,
    muted: true,
  };

  it('keeps the stored image when an edit is saved, and enables and unmutes', () => {
    const edited = editedProfile(stored, { name: 'door', title: 'New', message: 'New message', soundPath: '', volume: 0.7 });
    expect(edited).toEqual({
      name: 'door',
      title: 'New',
      message: 'New message',
      sound_path: null,
      image_path: '/pictures/door.png',
      enabled: true,
      volume: 0.7,
      muted: false,
    });
  });

  it('creates with the name as typed and without an image', () => {
    const form = { name: '  hall  ', title: 't', message: 'm', soundPath: '', volume: 1 };
    expect(canCreate(form)).toBe(true);
    expect(canCreate({ ...form, name: '   ' })).toBe(false);
    const created = profileFromForm(form);
    expect(created.name).toBe('  hall  ');
    expect(created.sound_path).toBeNull();
    expect('image_path' in created).toBe(false);
  });

  it('shows sound file names and sorts by name', () => {
    expect(soundFileName('/usr/share/sounds/bell.ogg')).toBe('bell.ogg');
    expect(soundFileName('C:\\Sounds\\ding.wav')).toBe('ding.wav');
    expect(sortedProfiles([{ ...stored, name: 'b' }, { ...stored, name: 'a' }]).map((p) => p.name)).toEqual(['a', 'b']);
    expect(roundVolume(0.333)).toBe(0.33);
  });
});

describe('level meter', () => {
  it('labels, fills and colours the level', () => {
    expect(meterLabel(0.001)).toBe('Silent');
    expect(meterLabel(0.0012)).toBe('0.1%');
    expect(meterWidthPercent(0.2)).toBe(100);
    expect(meterWidthPercent(0.5)).toBe(100);
    expect(meterWidthPercent(0.1)).toBe(50);
    expect(meterIsLoud(0.1)).toBe(false);
    expect(meterIsLoud(0.11)).toBe(true);
  });
});
