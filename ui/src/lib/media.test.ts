// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { createCameraStreams, createImageCache, type LoadableImage } from './media';

function fakeDevices() {
  const opened: string[] = [];
  const stopped: string[] = [];
  let refuse = false;
  const devices = {
    async getUserMedia(constraints: MediaStreamConstraints) {
      const video = constraints.video as { deviceId?: { exact: string } } | true;
      const id = video === true ? 'any' : video.deviceId!.exact;
      if (refuse) throw new Error('NotAllowedError');
      opened.push(id);
      const track = { stop: () => stopped.push(id) };
      return { getTracks: () => [track] } as unknown as MediaStream;
    },
  };
  const video = () => {
    const element = document.createElement('video');
    Object.defineProperty(element, 'play', { value: async () => {} });
    Object.defineProperty(element, 'srcObject', { value: null, writable: true });
    return element;
  };
  return { devices, video, opened, stopped, refuse: (value: boolean) => (refuse = value) };
}

describe('camera streams', () => {
  it('a device is opened once however many ask for it, at once or later', async () => {
    const fake = fakeDevices();
    const cameras = createCameraStreams(() => fake.devices, fake.video);
    const [a, b] = await Promise.all([cameras.acquire('cam-1'), cameras.acquire('cam-1')]);
    const c = await cameras.acquire('cam-1');
    expect(fake.opened).toEqual(['cam-1']);
    expect(a).toBe(b);
    expect(c).toBe(a);
    expect(cameras.video('cam-1')).toBe(a!.video);
  });

  it('releasing the unused stops their tracks and keeps the rest', async () => {
    const fake = fakeDevices();
    const cameras = createCameraStreams(() => fake.devices, fake.video);
    await cameras.acquire('cam-1');
    await cameras.acquire('cam-2');
    cameras.releaseExcept(['cam-2']);
    expect(fake.stopped).toEqual(['cam-1']);
    expect(cameras.openDevices()).toEqual(['cam-2']);
    expect(cameras.video('cam-1')).toBeUndefined();
    await cameras.acquire('cam-1');
    expect(fake.opened).toEqual(['cam-1', 'cam-2', 'cam-1']);
    cameras.releaseAll();
    expect(fake.stopped.sort()).toEqual(['cam-1', 'cam-1', 'cam-2']);
  });

  it('a device that fails to open may be tried again', async () => {
    const fake = fakeDevices();
    const cameras = createCameraStreams(() => fake.devices, fake.video);
    fake.refuse(true);
    await expect(cameras.acquire('cam-1')).rejects.toThrow('NotAllowedError');
    expect(cameras.has('cam-1')).toBe(false);
    fake.refuse(false);
    await cameras.acquire('cam-1');
    expect(cameras.has('cam-1')).toBe(true);
  });

  it('the access check opens and closes one stream, once, and a refusal is ignored', async () => {
    const fake = fakeDevices();
    const cameras = createCameraStreams(() => fake.devices, fake.video);
    await cameras.askAccessOnce();
    await cameras.askAccessOnce();
    expect(fake.opened).toEqual(['any']);
    expect(fake.stopped).toEqual(['any']);
    const refused = fakeDevices();
    refused.refuse(true);
    await createCameraStreams(() => refused.devices, refused.video).askAccessOnce();
  });
});

class FakeImage implements LoadableImage {
  static made: FakeImage[] = [];
  crossOrigin: string | null = null;
  src = '';
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  constructor() {
    FakeImage.made.push(this);
  }
}

describe('image cache', () => {
  const address = (path: string) => (path.startsWith('/') ? `orvanta://file${path}` : null);

  it('loads with CORS, once, and hands out the image once loaded', () => {
    FakeImage.made = [];
    const cache = createImageCache(address, () => new FakeImage());
    expect(cache.get('layer', '/a.png')).toBeUndefined();
    expect(cache.get('layer', '/a.png')).toBeUndefined();
    expect(FakeImage.made).toHaveLength(1);
    expect(FakeImage.made[0]).toMatchObject({ crossOrigin: 'anonymous', src: 'orvanta://file/a.png' });
    FakeImage.made[0].onload!();
    expect(cache.get('layer', '/a.png')).toBe(FakeImage.made[0]);
  });

  it('a missing file is asked for once, not on every frame', () => {
    FakeImage.made = [];
    const cache = createImageCache(address, () => new FakeImage());
    cache.get('layer', '/missing.png');
    FakeImage.made[0].onerror!();
    for (let frame = 0; frame < 100; frame += 1) expect(cache.get('layer', '/missing.png')).toBeUndefined();
    expect(cache.loads).toBe(1);
  });

  it('a path without an address is never requested', () => {
    FakeImage.made = [];
    const cache = createImageCache(address, () => new FakeImage());
    for (let frame = 0; frame < 10; frame += 1) cache.get('layer', 'relative.png');
    expect(FakeImage.made).toHaveLength(0);
  });

  it('another file for the layer shows the new file', () => {
    FakeImage.made = [];
    const cache = createImageCache(address, () => new FakeImage());
    cache.get('layer', '/a.png');
    FakeImage.made[0].onload!();
    expect(cache.get('layer', '/b.png')).toBeUndefined();
    FakeImage.made[1].onload!();
    // A late load of the old file changes nothing.
    FakeImage.made[0].onload!();
    expect(cache.get('layer', '/b.png')).toBe(FakeImage.made[1]);
  });
});
