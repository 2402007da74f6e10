import { describe, expect, it } from 'vitest';
import type { LayerTransform } from '../api/types';
import { defaultTransform, minimumCropRemainder } from './layers';
import {
  canvasPoint,
  cursorFor,
  dragTransform,
  hitTestHandle,
  hitTestLayer,
  resizeHandles,
  sizeBadgeText,
  type Drag,
  type DragKind,
  type ResizeHandle,
} from './layerGeometry';
import { createLayer } from './layers';

const W = 960;
const H = 540;

function transform(fields: Partial<LayerTransform>): LayerTransform {
  return { ...defaultTransform(0), ...fields };
}

// A drag of `kind` from `start` by (dx, dy) canvas pixels.
function dragged(kind: DragKind, start: Partial<LayerTransform>, from: [number, number], by: [number, number], modifiers = {}) {
  const drag: Drag = { kind, start: { x: from[0], y: from[1] }, transform: transform(start) };
  return dragTransform(drag, { x: from[0] + by[0], y: from[1] + by[1] }, { shift: false, alt: false, ...modifiers }, W, H);
}

const box = { x: 0.25, y: 0.25, width: 0.5, height: 0.5 }; // 240..720 x 135..405, centre 480, 270

describe('drags', () => {
  it.each([
    ['move has no limits', 'move', box, [500, 300], [-960, 54], {}, { x: -0.75, y: 0.35 }],
    ['rotate: straight right is 90', 'rotate', box, [480, 100], [100, 170], {}, { rotation: 90 }],
    ['rotate rounds to a tenth', 'rotate', box, [480, 0], [2.2, -1000], {}, { rotation: 0.1 }],
    ['rotate with Shift: -30 becomes 330', 'rotate', box, [480, 0], [-100 * Math.tan(Math.PI / 6), 170], { shift: true }, { rotation: 330 }],
    ['rotate with Shift snaps to 15', 'rotate', box, [480, 0], [40, 170], { shift: true }, { rotation: 15 }],
    ['radius is the mean of the pointer offsets', 'radius', box, [240, 135], [30, 50], {}, { border_radius: 40 }],
    ['radius stops at 200', 'radius', box, [240, 135], [480, 270], {}, { border_radius: 200 }],
    ['radius stops at 0', 'radius', box, [240, 135], [-50, -50], {}, { border_radius: 0 }],
    ['smoothing at r·1.6 is 100', 'smoothing', { ...box, border_radius: 50 }, [240, 135], [80, 0], {}, { corner_smoothing: 100 }],
    ['smoothing at r·1.3 is 50', 'smoothing', { ...box, border_radius: 50 }, [240, 135], [65, 0], {}, { corner_smoothing: 50 }],
    ['smoothing needs a radius', 'smoothing', box, [240, 135], [80, 0], {}, { corner_smoothing: 0 }],
    ['e handle widens', 'e', box, [720, 270], [96, 0], {}, { width: 0.6, x: 0.25 }],
    ['e handle stops at 0.02', 'e', box, [720, 270], [-960, 0], {}, { width: 0.02 }],
    ['w handle past the minimum changes nothing', 'w', box, [240, 270], [500, 0], {}, { x: 0.25, width: 0.5 }],
    ['w handle moves the left edge', 'w', box, [240, 270], [96, 0], {}, { x: 0.35, width: 0.4 }],
    ['se applies both letters', 'se', box, [720, 405], [96, 54], {}, { width: 0.6, height: 0.6 }],
    ['nw applies both letters', 'nw', box, [240, 135], [-96, -54], {}, { x: 0.15, y: 0.15, width: 0.6, height: 0.6 }],
    ['Shift on se keeps the aspect (horizontal)', 'se', { ...box, height: 0.25 }, [720, 270], [96, 10], { shift: true }, { width: 0.6, height: 0.3 }],
    ['Shift on nw keeps the opposite corner', 'nw', { ...box, height: 0.25 }, [240, 135], [0, -54], { shift: true }, { width: 0.7, height: 0.35, x: 0.05, y: 0.15 }],
    ['Shift on an edge handle resizes plainly', 'e', box, [720, 270], [96, 54], { shift: true }, { width: 0.6, height: 0.5 }],
    ['Alt on e crops a tenth of the full width', 'e', box, [720, 270], [-48, 0], { alt: true }, { crop_right: 0.1, width: 0.45, x: 0.25 }],
    ['Alt on w crops and keeps the picture in place', 'w', box, [240, 270], [48, 0], { alt: true }, { crop_left: 0.1, x: 0.3, width: 0.45 }],
    ['Alt crop stops at 0.9', 's', box, [480, 405], [0, -1000], { alt: true }, { crop_bottom: 0.9, height: 0.05, y: 0.25 }],
    ['Alt crop stops at 0', 'n', box, [480, 135], [0, -200], { alt: true }, { crop_top: 0, y: 0.25, height: 0.5 }],
  ] as const)('%s', (_, kind, start, from, by, modifiers, expected) => {
    const result = dragged(kind, start, from as [number, number], by as [number, number], modifiers);
    for (const [key, value] of Object.entries(expected)) expect(result[key as keyof LayerTransform], key).toBeCloseTo(value, 6);
  });

  it('crop of an already cropped box keeps the uncropped frame', () => {
    // Full box 0.2..0.8 wide; crop_left 0.5 shows 0.5..0.8.
    const start = { x: 0.5, width: 0.3, crop_left: 0.5, y: 0, height: 1 };
    const result = dragged('w', start, [480, 270], [-57.6, 0], { alt: true }); // -0.06 of the frame = -0.1 of FW
    expect(result.crop_left).toBeCloseTo(0.4);
    expect(result.x).toBeCloseTo(0.44);
    expect(result.width).toBeCloseTo(0.36);
  });
});

describe('drags never leave a box without a size to crop from', () => {
  const kinds: DragKind[] = ['move', 'rotate', 'radius', 'smoothing', 'nw', 'ne', 'sw', 'se', 'n', 's', 'w', 'e'];
  const starts: [string, Partial<LayerTransform>][] = [
    ['opposite crops that meet', { ...box, crop_left: 0.5, crop_right: 0.5, crop_top: 0.4, crop_bottom: 0.6 }],
    ['opposite crops past each other', { ...box, crop_left: 0.9, crop_right: 0.9 }],
    ['no height', { ...box, height: 0 }],
    ['no width and no height', { ...box, width: 0, height: 0, border_radius: 10 }],
  ];
  const moves: [number, number][] = [[0, 0], [-48, 0], [48, 27], [0, -200], [300, -300]];
  it.each(starts)('%s: every drag gives finite values, every crop a visible remainder', (_, start) => {
    for (const kind of kinds)
      for (const by of moves)
        for (const modifiers of [{}, { alt: true }, { shift: true }]) {
          const result = dragged(kind, start, [480, 270], by, modifiers);
          for (const [key, value] of Object.entries(result)) expect(Number.isFinite(value), `${kind} ${by} ${key}`).toBe(true);
          if (!('alt' in modifiers) || !resizeHandles.includes(kind as ResizeHandle)) continue;
          expect(result.crop_left + result.crop_right).toBeLessThanOrEqual(1 - minimumCropRemainder + 1e-9);
          expect(result.crop_top + result.crop_bottom).toBeLessThanOrEqual(1 - minimumCropRemainder + 1e-9);
        }
  });

  it('Alt-cropping towards the opposite crop stops short of it', () => {
    const result = dragged('w', { ...box, crop_right: 0.5, width: 0.25 }, [240, 270], [480, 0], { alt: true });
    expect(result.crop_left).toBeCloseTo(1 - 0.5 - minimumCropRemainder);
    expect(result.width).toBeCloseTo(0.5 * minimumCropRemainder);
  });

  it('crops that were stored meeting keep the picture in place as the drag starts', () => {
    const result = dragged('e', { ...box, crop_left: 0.5, crop_right: 0.5 }, [720, 270], [0, 0], { alt: true });
    expect(result.x).toBeCloseTo(0.25);
    expect(result.width).toBeCloseTo(0.5);
    expect(result.crop_left + result.crop_right).toBeCloseTo(1 - minimumCropRemainder);
  });
});

describe('hit tests', () => {
  const t = transform(box);
  it.each([
    ['rotate handle above the top edge', [480, 111], 'rotate'],
    ['radius handle at 16, 16 without a radius', [256, 151], 'radius'],
    ['nw corner', [240, 135], 'nw'],
    ['se corner', [725, 410], 'se'],
    ['e edge', [715, 270], 'e'],
    ['s edge', [480, 400], 's'],
    ['inside, far from handles', [400, 300], null],
    ['just beyond reach', [240 - 12, 270], null],
  ] as const)('%s', (_, [x, y], expected) => {
    expect(hitTestHandle({ x, y }, t, W, H)).toBe(expected);
  });

  it('the rotate handle wins over a resize handle in reach of both', () => {
    const flat = transform({ x: 0.25, y: 0.5, width: 0.5, height: 0.03 }); // 16 px high
    expect(hitTestHandle({ x: 480, y: 270 - 16 }, flat, W, H)).toBe('rotate');
  });

  it('a rotated layer has its handles where they are drawn', () => {
    const turned = transform({ ...box, rotation: 90 }); // the top edge now faces right
    expect(hitTestHandle({ x: 480 + 135 + 24, y: 270 }, turned, W, H)).toBe('rotate');
    expect(hitTestHandle({ x: 480, y: 135 - 24 }, turned, W, H)).toBe(null);
  });

  it('smoothing handle only with a radius, at r·(1 + 0.6·s) along the top edge', () => {
    expect(hitTestHandle({ x: 240 + 65, y: 135 }, transform({ ...box, border_radius: 50, corner_smoothing: 50 }), W, H)).toBe('smoothing');
    expect(hitTestHandle({ x: 240 + 65, y: 135 }, transform(box), W, H)).toBe(null);
  });

  it('the topmost visible layer under the point, edges included', () => {
    const bottom = createLayer('color', 0, null);
    const top = { ...createLayer('color', 1, null), transform: transform({ ...box, z_index: 1 }) };
    const hidden = { ...createLayer('color', 2, null), visible: false };
    const layers = [hidden, top, bottom];
    expect(hitTestLayer({ x: 480, y: 270 }, layers, W, H)?.id).toBe(top.id);
    expect(hitTestLayer({ x: 720, y: 405 }, layers, W, H)?.id).toBe(top.id);
    expect(hitTestLayer({ x: 10, y: 10 }, layers, W, H)?.id).toBe(bottom.id);
    expect(hitTestLayer({ x: 10, y: 10 }, [hidden], W, H)).toBe(null);
  });
});

describe('cursors, badge and pointer', () => {
  it.each([
    ['nw', false, 'nwse-resize'],
    ['se', false, 'nwse-resize'],
    ['ne', false, 'nesw-resize'],
    ['sw', false, 'nesw-resize'],
    ['n', false, 'ns-resize'],
    ['s', false, 'ns-resize'],
    ['w', false, 'ew-resize'],
    ['e', false, 'ew-resize'],
    ['rotate', false, 'grab'],
    ['radius', false, 'crosshair'],
    ['smoothing', false, 'ew-resize'],
    [null, true, 'move'],
    [null, false, 'default'],
  ] as const)('%s over a layer %s: %s', (handle, over, cursor) => {
    expect(cursorFor(handle, over)).toBe(cursor);
  });

  it('badge sizes are of a 1920 x 1080 frame', () => {
    expect(sizeBadgeText(transform({ width: 0.5, height: 0.5 }))).toBe('960 × 540');
    expect(sizeBadgeText(transform({ width: 0.3333, height: 0.1 }))).toBe('640 × 108');
  });

  it('pointer coordinates are canvas pixels at any display size', () => {
    expect(canvasPoint({ x: 250, y: 150 }, { left: 10, top: 30, width: 480, height: 270 })).toEqual({ x: 480, y: 240 });
  });
});
