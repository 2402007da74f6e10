// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from '../test/fakeBridge';
import { byTestId, flush, mount, typeInto } from '../test/mount';
import type { Layer, VirtualCamerasData } from '../api/types';
import { createLayer } from '../lib/layers';
import VirtualCameras from './VirtualCameras.vue';

vi.mock('../bridge', () => import('../test/fakeBridge').then((m) => m.bridgeModule));

const defaultPlaceholder = 'data:image/png;base64,DEFAULT';

function scene(id: string, name: string, layers: Layer[] = [], fps = 30): VirtualCamerasData {
  return {
    inputs: [{ id, name, type: 'camera', device_id: null }],
    outputs: [{ id, name, width: 1920, height: 1080, fps, layers, enabled: true, source_guid: null, placeholder_image: null }],
  };
}

// A core with the scene commands, keeping the model as the file would.
function sceneCore(start: VirtualCamerasData, { supported = true } = {}) {
  const core = { data: structuredClone(start) };
  fake.handle('get_virtual_cameras', () => structuredClone(core.data));
  fake.handle('check_virtualcam_support_cmd', () => ({
    supported,
    driver: supported ? 'PipeWire' : '',
    message: supported ? 'ok' : 'No PipeWire server answers.',
    install_url: '',
  }));
  fake.handle('get_placeholder_image_base64', () => defaultPlaceholder);
  fake.handle('get_scene_placeholder_base64', (args) => (args.sceneId === 'own' ? 'data:image/png;base64,OWN' : defaultPlaceholder));
  fake.handle('add_camera_input', (args) => {
    const added = scene(`id-${core.data.inputs.length + 1}`, args.name as string);
    core.data.inputs.push(...added.inputs);
    core.data.outputs.push(...added.outputs);
    return structuredClone(core.data);
  });
  fake.handle('rename_scene', (args) => {
    for (const item of [...core.data.inputs, ...core.data.outputs]) if (item.id === args.id) item.name = args.name as string;
    return structuredClone(core.data);
  });
  fake.handle('remove_virtual_camera', (args) => {
    core.data.inputs = core.data.inputs.filter((input) => input.id !== args.id);
    core.data.outputs = core.data.outputs.filter((output) => output.id !== args.id);
    return structuredClone(core.data);
  });
  fake.handle('update_virtual_camera_layers', (args) => {
    // The core reads numbers only: NaN and infinities arrive as null.
    const layers = args.layers as Layer[];
    if (layers.some((layer) => Object.values(layer.transform).some((value) => !Number.isFinite(value))))
      throw 'Failed to parse layers: invalid type: null, expected f64';
    core.data.outputs.find((output) => output.id === args.id)!.layers = structuredClone(layers);
    return structuredClone(core.data);
  });
  fake.handle('send_virtual_frame', () => null);
  fake.handle('stop_virtual_output', () => null);
  return core;
}

// jsdom draws nothing: a canvas that records and encodes a fixed JPEG.
const jpeg = [0xff, 0xd8, 0xff, 0xd9];
function drawingCanvas() {
  const calls: string[] = [];
  const context = new Proxy(
    { canvas: null, measureText: () => ({ width: 10 }) } as Record<string, unknown>,
    {
      get(target, key) {
        if (key in target) return target[key as string];
        return (...args: unknown[]) => calls.push(`${String(key)}(${args.map((a) => (typeof a === 'number' ? a : typeof a)).join(',')})`);
      },
      set(target, key, value) {
        calls.push(`${String(key)}=${value}`);
        return true;
      },
    },
  );
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => context as unknown as CanvasRenderingContext2D);
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/jpeg;base64,/9j/2Q==');
  return calls;
}

let mounted: Awaited<ReturnType<typeof mount>> | undefined;
let consoleLines: string[];
// Repeating timers started and not yet cleared.
const liveIntervals = new Set<unknown>();
beforeEach(() => {
  liveIntervals.clear();
  const setIntervalReal = globalThis.setInterval;
  const clearIntervalReal = globalThis.clearInterval;
  vi.stubGlobal('setInterval', (...args: Parameters<typeof setInterval>) => {
    const handle = setIntervalReal(...args);
    liveIntervals.add(handle);
    return handle;
  });
  vi.stubGlobal('clearInterval', (handle: ReturnType<typeof setInterval>) => {
    liveIntervals.delete(handle);
    clearIntervalReal(handle);
  });
  consoleLines = [];
  for (const level of ['log', 'error'] as const)
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      consoleLines.push(args.map((arg) => (typeof arg === 'string' ? arg : JSON.stringify(arg))).join(' '));
    });
  vi.stubGlobal('requestAnimationFrame', () => 0);
  vi.stubGlobal('cancelAnimationFrame', () => {});
});
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function waitFor<T>(probe: () => T | undefined | false, limit = 5000): Promise<T> {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((resolve) => setTimeout(resolve, 5));
    await flush(2);
  }
}

// Clicks the button of a test id (a UiButton's id sits on its wrapper).
function press(id: string) {
  const element = byTestId(document, id);
  (element.querySelector('button') ?? element).click();
}

describe('Video Scenes page', () => {
  it('starts with the model, the support check and the placeholders, in order', async () => {
    sceneCore({
      inputs: [...scene('plain', 'Desk').inputs, ...scene('own', 'Own').inputs],
      outputs: [...scene('plain', 'Desk').outputs, ...scene('own', 'Own', [createLayer('color', 0, null)]).outputs],
    });
    mounted = await mount(VirtualCameras);
    await waitFor(() => fake.callsOf('get_scene_placeholder_base64').length === 2);
    expect(fake.calls.map((call) => call.command)).toEqual([
      'get_virtual_cameras',
      'check_virtualcam_support_cmd',
      'get_placeholder_image_base64',
      'get_scene_placeholder_base64',
      'get_scene_placeholder_base64',
    ]);
    await flush();
    const cards = [...document.querySelectorAll('[data-testid^="scene-"][class*="scene-card"]')];
    expect(cards.map((card) => byTestId(card, 'scene-name').textContent)).toEqual(['Desk', 'Own']);
    expect(cards.map((card) => card.textContent?.match(/\d+ layers?/)?.[0])).toEqual(['0 layers', '1 layer']);
    // A scene whose reply equals the default shows the default; the other its own.
    expect(cards.map((card) => card.querySelector('img')?.getAttribute('src'))).toEqual([defaultPlaceholder, 'data:image/png;base64,OWN']);
    expect(document.querySelector('[data-testid="vcam-support-banner"]')).toBeNull();
  });

  it('shows the warning banner when cameras are not supported, and the empty text', async () => {
    sceneCore({ inputs: [], outputs: [] }, { supported: false });
    mounted = await mount(VirtualCameras);
    await waitFor(() => document.querySelector('[data-testid="vcam-support-banner"]'));
    expect(byTestId(document, 'vcam-support-banner').textContent).toContain('Virtual cameras not available. No PipeWire server answers.');
    expect(document.body.textContent).toContain('No scenes added yet. Click "+ Add Scene" to get started.');
  });

  it('adds a scene with the trimmed name; a failure stays in the dialog', async () => {
    sceneCore({ inputs: [], outputs: [] });
    mounted = await mount(VirtualCameras);
    press('add-scene');
    await flush();
    const confirm = byTestId(document, 'add-scene-confirm').querySelector('button')!;
    typeInto(byTestId(document, 'add-scene-name') as HTMLInputElement, '   ');
    await flush();
    expect(confirm.disabled).toBe(true);
    fake.handle('add_camera_input', () => {
      throw 'Virtual camera device creation failed for \'Desk\': no server';
    });
    typeInto(byTestId(document, 'add-scene-name') as HTMLInputElement, '  Desk  ');
    await flush();
    confirm.click();
    await flush();
    expect(byTestId(document, 'add-scene-error').textContent).toBe("Virtual camera device creation failed for 'Desk': no server");
    expect(consoleLines.some((line) => line.startsWith('add_camera_input failed:'))).toBe(true);
    sceneCore({ inputs: [], outputs: [] });
    confirm.click();
    await flush();
    expect(fake.callsOf('add_camera_input').at(-1)!.args).toEqual({ name: 'Desk', deviceId: null });
    expect(document.querySelector('[data-testid="add-scene-confirm"]')).toBeNull();
    expect(byTestId(document, 'scene-name').textContent).toBe('Desk');
  });

  it('shows a scene the core kept though its camera could not be started yet, with the reason', async () => {
    const core = sceneCore({ inputs: [], outputs: [] });
    mounted = await mount(VirtualCameras);
    const reason =
      "Virtual camera device creation failed for 'Desk': the camera could not be started yet (it is tried again every 60s): /run/OrvantaVCam is not a folder";
    fake.handle('add_camera_input', () => {
      const added = scene('kept', 'Desk');
      core.data.inputs.push(...added.inputs);
      core.data.outputs.push(...added.outputs);
      throw reason;
    });
    press('add-scene');
    await flush();
    typeInto(byTestId(document, 'add-scene-name') as HTMLInputElement, 'Desk');
    await flush();
    byTestId(document, 'add-scene-confirm').querySelector('button')!.click();
    await flush();
    expect(byTestId(document, 'add-scene-error').textContent).toBe(reason);
    expect(byTestId(document, 'scene-name').textContent).toBe('Desk');
  });

  it('renames when the name field loses focus, with a non-empty trimmed name', async () => {
    sceneCore(scene('s1', 'Desk'));
    mounted = await mount(VirtualCameras);
    await waitFor(() => document.querySelector('[data-testid="scene-settings"] button'));
    press('scene-settings');
    await flush();
    const field = byTestId(document, 'scene-settings-name') as HTMLInputElement;
    typeInto(field, '   ');
    field.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    await flush();
    expect(fake.callsOf('rename_scene')).toEqual([]);
    typeInto(field, ' Studio ');
    field.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    await flush();
    expect(fake.callsOf('rename_scene').map((call) => call.args)).toEqual([{ id: 's1', name: 'Studio' }]);
    expect(byTestId(document, 'scene-name').textContent).toBe('Studio');
  });

  it('Scene Settings is at most 420 px wide and chooses the picture in a dialog titled "Choose Placeholder Image"', async () => {
    sceneCore(scene('s1', 'Desk'));
    fake.handle('set_scene_placeholder', () => '/data/placeholder_s1.png');
    mounted = await mount(VirtualCameras);
    await waitFor(() => document.querySelector('[data-testid="scene-settings"] button'));
    press('scene-settings');
    await flush();
    const dialog = document.querySelector<HTMLElement>('[role="dialog"][aria-label="Scene Settings"]')!;
    expect(dialog.style.maxWidth).toBe('420px');

    fake.openFileDialog.mockResolvedValueOnce('/home/me/logo.JPG');
    fake.handle('get_scene_placeholder_base64', () => 'data:image/jpeg;base64,LOGO');
    press('change-placeholder');
    await waitFor(() => fake.callsOf('set_scene_placeholder').length === 1);
    expect(fake.openFileDialog).toHaveBeenLastCalledWith({
      title: 'Choose Placeholder Image',
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'webp'] }],
    });
    expect(fake.callsOf('set_scene_placeholder')[0].args).toEqual({ sceneId: 's1', path: '/home/me/logo.JPG' });
    await waitFor(() => dialog.querySelector('img.thumbnail'));
    expect(dialog.querySelector<HTMLImageElement>('img.thumbnail')!.src).toBe('data:image/jpeg;base64,LOGO');
  });

  it('a running scene pumps JPEG frames to its camera and Stop shows the placeholder', async () => {
    drawingCanvas();
    sceneCore(scene('s1', 'Desk', [createLayer('color', 0, null)], 0));
    mounted = await mount(VirtualCameras);
    await waitFor(() => fake.callsOf('get_scene_placeholder_base64').length === 1);
    press('toggle-scene');
    await waitFor(() => fake.callsOf('send_virtual_frame').length >= 2);
    expect(fake.callsOf('send_virtual_frame')[0].args).toEqual({ outputId: 's1', frameData: jpeg, width: 1920, height: 1080 });
    expect(byTestId(document, 'scene-status').textContent).toBe('Streaming');
    expect(document.body.textContent).toContain('LIVE');
    press('toggle-scene');
    await flush();
    expect(fake.callsOf('stop_virtual_output').map((call) => call.args)).toEqual([{ outputId: 's1' }]);
    expect(byTestId(document, 'scene-status').textContent).toBe('Placeholder');
    expect(liveIntervals.size).toBe(0);
  });

  it('keeps pumping while the page is hidden: timers, not animation frames', async () => {
    drawingCanvas();
    // Animation frames never come, as in a window hidden to the tray.
    sceneCore(scene('s1', 'Desk', [createLayer('color', 0, null)]));
    mounted = await mount(VirtualCameras);
    await waitFor(() => fake.callsOf('get_scene_placeholder_base64').length === 1);
    press('toggle-scene');
    await waitFor(() => fake.callsOf('send_virtual_frame').length >= 3);
    mounted.unmount();
    mounted = undefined;
    // Leaving the page stops the pump without stopping the camera.
    expect(liveIntervals.size).toBe(0);
    expect(fake.callsOf('stop_virtual_output')).toEqual([]);
  });

  it('a failing send is written to the console and the next tick sends again', async () => {
    drawingCanvas();
    sceneCore(scene('s1', 'Desk'));
    let failures = 0;
    fake.handle('send_virtual_frame', () => {
      failures += 1;
      throw 'no device';
    });
    mounted = await mount(VirtualCameras);
    await waitFor(() => fake.callsOf('get_scene_placeholder_base64').length === 1);
    press('toggle-scene');
    await waitFor(() => failures >= 3);
    expect(consoleLines).toContain('no device');
  });

  it('removing a running scene stops its pump', async () => {
    drawingCanvas();
    sceneCore(scene('s1', 'Desk'));
    mounted = await mount(VirtualCameras);
    await waitFor(() => fake.callsOf('get_scene_placeholder_base64').length === 1);
    press('toggle-scene');
    await waitFor(() => fake.callsOf('send_virtual_frame').length >= 1);
    press('remove-scene');
    await flush();
    expect(fake.callsOf('remove_virtual_camera').map((call) => call.args)).toEqual([{ id: 's1' }]);
    expect(liveIntervals.size).toBe(0);
    expect(document.body.textContent).toContain('No scenes added yet.');
  });
});

describe('layer editor', () => {
  async function openEditor(layers: Layer[] = []) {
    drawingCanvas();
    const core = sceneCore(scene('s1', 'Desk', layers));
    mounted = await mount(VirtualCameras);
    await waitFor(() => fake.callsOf('get_scene_placeholder_base64').length === 1);
    press('edit-layers');
    await flush();
    return core;
  }

  it('adds layers of each kind and saves the whole list each time', async () => {
    const core = await openEditor();
    expect(document.body.textContent).toContain('No layers yet. Add one to get started.');
    for (const kind of ['color', 'text']) {
      press('add-layer');
      await flush();
      press(`add-${kind}`);
      await flush();
    }
    await waitFor(() => core.data.outputs[0].layers.length === 2);
    const saves = fake.callsOf('update_virtual_camera_layers');
    expect(saves.at(-1)!.args.id).toBe('s1');
    expect(core.data.outputs[0].layers.map((layer) => [layer.name, layer.transform.z_index])).toEqual([
      ['Color', 0],
      ['Text', 1],
    ]);
    expect([...document.querySelectorAll('[data-testid="layer-name"]')].map((e) => e.textContent)).toEqual(['Color', 'Text']);
  });

  it('a drag shows each step and saves once, at the release', async () => {
    const layer = createLayer('color', 0, null);
    layer.transform = { ...layer.transform, x: 0.25, y: 0.25, width: 0.5, height: 0.5 };
    const core = await openEditor([layer]);
    const canvas = byTestId(document, 'editor-canvas') as HTMLCanvasElement;
    vi.spyOn(canvas, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: 960, height: 540 } as DOMRect);
    const pointer = (type: string, x: number, y: number, target: EventTarget = canvas) => {
      const event = new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true }) as MouseEvent & { pointerId: number };
      Object.defineProperty(event, 'pointerId', { value: 1 });
      target.dispatchEvent(event);
    };
    const before = fake.callsOf('update_virtual_camera_layers').length;
    pointer('pointerdown', 480, 270);
    for (let step = 1; step <= 5; step += 1) pointer('pointermove', 480 + step * 19.2, 270, window);
    await flush();
    expect(fake.callsOf('update_virtual_camera_layers').length).toBe(before);
    pointer('pointerup', 576, 270, window);
    await waitFor(() => fake.callsOf('update_virtual_camera_layers').length === before + 1);
    await flush();
    expect(core.data.outputs[0].layers[0].transform.x).toBeCloseTo(0.35);
  });

  it('saves of quick edits reach the core in order, and the newest stays', async () => {
    const layer = createLayer('text', 0, null);
    const core = await openEditor([layer]);
    const replies: ((value: unknown) => void)[] = [];
    fake.handle('update_virtual_camera_layers', (args) => {
      core.data.outputs[0].layers = structuredClone(args.layers as Layer[]);
      const reply = structuredClone(core.data);
      return new Promise((resolve) => replies.push(() => resolve(reply)));
    });
    press('layer-edit');
    await flush();
    const name = byTestId(document, 'layer-name-field') as HTMLInputElement;
    for (const text of ['A', 'AB', 'ABC']) {
      typeInto(name, text);
      await flush();
    }
    await waitFor(() => replies.length === 1);
    replies[0](null);
    await waitFor(() => replies.length === 2);
    replies[1](null);
    await flush();
    const sent = fake.callsOf('update_virtual_camera_layers').map((call) => (call.args.layers as Layer[])[0].name);
    expect(sent).toEqual(['A', 'ABC']);
    expect(core.data.outputs[0].layers[0].name).toBe('ABC');
  });

  it('opposite crops never meet: the sliders stop short and an Alt-resize stores numbers', async () => {
    const layer = createLayer('color', 0, null);
    layer.transform = { ...layer.transform, x: 0.25, y: 0.25, width: 0.5, height: 0.5 };
    const core = await openEditor([layer]);
    press('layer-edit');
    await flush();
    typeInto(byTestId(document, 'crop_left') as HTMLInputElement, '0.5');
    await waitFor(() => core.data.outputs[0].layers[0].transform.crop_left === 0.5);
    const right = byTestId(document, 'crop_right') as HTMLInputElement;
    typeInto(right, '0.6');
    await waitFor(() => core.data.outputs[0].layers[0].transform.crop_right > 0);
    expect(core.data.outputs[0].layers[0].transform.crop_right).toBeCloseTo(0.48);
    // Further on, the model stays where it stopped, and so does the thumb.
    typeInto(right, '0.7');
    await flush();
    expect(core.data.outputs[0].layers[0].transform.crop_right).toBeCloseTo(0.48);
    expect(Number(right.value)).toBeCloseTo(0.48);

    const canvas = byTestId(document, 'editor-canvas') as HTMLCanvasElement;
    vi.spyOn(canvas, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: 960, height: 540 } as DOMRect);
    const pointer = (type: string, x: number, target: EventTarget) => {
      const event = new MouseEvent(type, { clientX: x, clientY: 270, button: 0, altKey: true, bubbles: true }) as MouseEvent & { pointerId: number };
      Object.defineProperty(event, 'pointerId', { value: 1 });
      target.dispatchEvent(event);
    };
    const before = fake.callsOf('update_virtual_camera_layers').length;
    pointer('pointerdown', 720, canvas); // the e handle
    pointer('pointermove', 600, window);
    pointer('pointerup', 600, window);
    await waitFor(() => fake.callsOf('update_virtual_camera_layers').length === before + 1);
    await flush();
    const stored = core.data.outputs[0].layers[0].transform;
    for (const value of Object.values(stored)) expect(Number.isFinite(value)).toBe(true);
    expect(stored.crop_left + stored.crop_right).toBeLessThan(1);
    expect(document.querySelector('[data-testid="layer-save-error"]')).toBeNull();
  });

  it('an Alt-resize of crops stored meeting saves numbers', async () => {
    const layer = createLayer('color', 0, null);
    layer.transform = { ...layer.transform, x: 0.25, y: 0.25, width: 0.5, height: 0.5, crop_left: 0.5, crop_right: 0.5 };
    const core = await openEditor([layer]);
    const canvas = byTestId(document, 'editor-canvas') as HTMLCanvasElement;
    vi.spyOn(canvas, 'getBoundingClientRect').mockReturnValue({ left: 0, top: 0, width: 960, height: 540 } as DOMRect);
    const pointer = (type: string, x: number, target: EventTarget) => {
      const event = new MouseEvent(type, { clientX: x, clientY: 270, button: 0, altKey: true, bubbles: true }) as MouseEvent & { pointerId: number };
      Object.defineProperty(event, 'pointerId', { value: 1 });
      target.dispatchEvent(event);
    };
    pointer('pointerdown', 720, canvas);
    pointer('pointermove', 700, window);
    pointer('pointerup', 700, window);
    await waitFor(() => fake.callsOf('update_virtual_camera_layers').length === 1);
    await flush();
    expect(fake.callsOf('update_virtual_camera_layers')[0].args.layers).toEqual(core.data.outputs[0].layers);
    expect(core.data.outputs[0].layers[0].transform.x).toBeCloseTo(0.25);
  });

  it('a refused save is shown, the scene goes back to its stored layers, and the next edit saves', async () => {
    const core = await openEditor([createLayer('text', 0, null)]);
    let refuse = true;
    fake.handle('update_virtual_camera_layers', (args) => {
      if (refuse) throw 'Failed to save virtual cameras: disk full';
      core.data.outputs[0].layers = structuredClone(args.layers as Layer[]);
      return structuredClone(core.data);
    });
    press('layer-edit');
    await flush();
    const name = () => byTestId(document, 'layer-name-field') as HTMLInputElement;
    typeInto(name(), 'Lost');
    const error = await waitFor(() => document.querySelector('[data-testid="layer-save-error"]') ?? undefined);
    expect(error.textContent).toBe('Failed to save layers: Failed to save virtual cameras: disk full');
    expect(byTestId(document, 'layer-save-error-banner').textContent).toBe(error.textContent);
    expect(name().value).toBe('Text');
    // The page's model went back too: the editor opens on it again.
    press('layer-editor-close');
    await flush();
    press('edit-layers');
    await flush();
    expect([...document.querySelectorAll('[data-testid="layer-name"]')].map((e) => e.textContent)).toEqual(['Text']);

    refuse = false;
    press('layer-edit');
    await flush();
    typeInto(name(), 'Kept');
    await waitFor(() => core.data.outputs[0].layers[0].name === 'Kept');
    await flush();
    expect(document.querySelector('[data-testid="layer-save-error"]')).toBeNull();
    expect(document.querySelector('[data-testid="layer-save-error-banner"]')).toBeNull();
    expect(name().value).toBe('Kept');
  });

  it('after a refused save the page goes back to the newest stored edit, also one whose reply was superseded', async () => {
    const core = await openEditor([createLayer('text', 0, null)]);
    const replies: { resolve: (value: unknown) => void; reject: (error: unknown) => void; layers: Layer[] }[] = [];
    fake.handle('update_virtual_camera_layers', (args) => {
      const layers = structuredClone(args.layers as Layer[]);
      return new Promise((resolve, reject) => replies.push({ resolve, reject, layers }));
    });
    press('layer-edit');
    await flush();
    const name = byTestId(document, 'layer-name-field') as HTMLInputElement;
    for (const text of ['A', 'AB', 'ABC']) {
      typeInto(name, text);
      await flush();
    }
    await waitFor(() => replies.length === 1);
    core.data.outputs[0].layers = replies[0].layers;
    replies[0].resolve(structuredClone(core.data));
    await waitFor(() => replies.length === 2);
    replies[1].reject('Failed to save virtual cameras: disk full');
    await waitFor(() => document.querySelector('[data-testid="layer-save-error"]') ?? undefined);
    expect(name.value).toBe('A');
    expect(core.data.outputs[0].layers[0].name).toBe('A');
  });

  it('the font size field saves whole numbers only', async () => {
    const core = await openEditor([createLayer('text', 0, null)]);
    press('layer-edit');
    await flush();
    const size = byTestId(document, 'layer-font-size') as HTMLInputElement;
    for (const [entry, expected] of [
      ['36.6', 37],
      ['', 0],
      ['x', 0],
    ] as const) {
      typeInto(size, entry);
      await waitFor(() => core.data.outputs[0].layers[0].font_size === expected);
    }
  });

  it('Ctrl+F fills the selected layer and Ctrl+D centres it', async () => {
    const layer = createLayer('color', 0, null);
    layer.transform = { ...layer.transform, x: 0, y: 0, width: 0.5, height: 0.5 };
    const core = await openEditor([layer]);
    const key = (k: string) => {
      const event = new KeyboardEvent('keydown', { key: k, ctrlKey: true, cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(key('d')).toBe(true);
    await waitFor(() => core.data.outputs[0].layers[0].transform.x === 0.25);
    expect(key('f')).toBe(true);
    await waitFor(() => core.data.outputs[0].layers[0].transform.width === 1);
  });

  it('closes on "Close" and on its backdrop', async () => {
    await openEditor();
    press('layer-editor-close');
    await flush();
    expect(document.querySelector('[data-testid="layer-editor"]')).toBeNull();
    press('edit-layers');
    await flush();
    press('layer-editor-backdrop');
    await flush();
    expect(document.querySelector('[data-testid="layer-editor"]')).toBeNull();
  });
});
