import { describe, expect, it } from 'vitest';
import type { LayerTransform } from '../api/types';
import {
  applyLayerAction,
  createLayer,
  defaultLayerName,
  defaultTransform,
  drawingOrder,
  duplicateLayer,
  layerCountText,
  limitCrop,
  moveLayer,
  shortcutAction,
  type LayerAction,
} from './layers';

describe('new layers', () => {
  it.each([
    ['camera_source', 'Camera Source', { source_id: 'cam-1', color: null, text: null, font_family: null, font_size: null, text_color: null }],
    ['image', 'Image', { source_id: null, image_path: null, color: null, text: null }],
    ['color', 'Color', { source_id: null, color: '#000000', text: null }],
    ['text', 'Text', { source_id: null, color: null, text: 'Text', font_family: 'sans-serif', font_size: 48, text_color: '#ffffff' }],
  ] as const)('%s', (type, name, fields) => {
    const layer = createLayer(type, 3, 'cam-1');
    expect(layer.name).toBe(name);
    expect(layer.visible).toBe(true);
    expect(layer.transform).toEqual({ ...defaultTransform(3), z_index: 3 });
    expect(layer.transform).toMatchObject({ x: 0, y: 0, width: 1, height: 1, opacity: 1, border_radius: 0, corner_smoothing: 0 });
    expect(layer).toMatchObject(fields);
    expect(layer.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('a camera layer without a video input has no source', () => {
    expect(createLayer('camera_source', 0, null).source_id).toBe(null);
  });

  it('names: only the first "_" becomes a blank', () => {
    expect(defaultLayerName('camera_source')).toBe('Camera Source');
  });
});

describe('list operations', () => {
  const three = () => ['a', 'b', 'c'].map((name, index) => ({ ...createLayer('color', index, null), name }));

  it('"Move up" on the second row makes it the bottom-most, z_index renumbered', () => {
    const moved = moveLayer(three(), 1, -1);
    expect(moved.map((layer) => layer.name)).toEqual(['b', 'a', 'c']);
    expect(moved.map((layer) => layer.transform.z_index)).toEqual([0, 1, 2]);
    expect(drawingOrder(moved)[0].name).toBe('b');
  });

  it('moves past the ends change nothing', () => {
    const layers = three();
    expect(moveLayer(layers, 0, -1)).toBe(layers);
    expect(moveLayer(layers, 2, 1)).toBe(layers);
  });

  it('a duplicate goes right after its original with a new id', () => {
    const layers = three();
    const { layers: result, copy } = duplicateLayer(layers, 0);
    expect(result.map((layer) => layer.name)).toEqual(['a', 'a (copy)', 'b', 'c']);
    expect(result.map((layer) => layer.transform.z_index)).toEqual([0, 1, 2, 3]);
    expect(copy.id).not.toBe(layers[0].id);
    copy.transform.x = 0.5;
    expect(layers[0].transform.x).toBe(0); // a deep copy
  });

  it('drawing order: visible layers by z_index', () => {
    const layers = three();
    layers[0].transform.z_index = 5;
    layers[1].visible = false;
    expect(drawingOrder(layers).map((layer) => layer.name)).toEqual(['c', 'a']);
  });

  it.each([
    [0, '0 layers'],
    [1, '1 layer'],
    [2, '2 layers'],
  ])('%i: %s', (count, text) => expect(layerCountText(count)).toBe(text));
});

describe('layer actions', () => {
  const start: LayerTransform = {
    ...defaultTransform(2),
    x: 0.1,
    y: 0.2,
    width: 0.4,
    height: 0.5,
    rotation: 45,
    opacity: 0.5,
    crop_left: 0.1,
    border_radius: 30,
    corner_smoothing: 40,
  };
  it.each<[LayerAction, number | null, Partial<LayerTransform>]>([
    ['center-both', null, { x: 0.3, y: 0.25, width: 0.4, height: 0.5 }],
    ['center-h', null, { x: 0.3, y: 0.2 }],
    ['center-v', null, { x: 0.1, y: 0.25 }],
    ['fill', null, { x: 0, y: 0, width: 1, height: 1, rotation: 45 }],
    ['fit-width', null, { x: 0, width: 1, y: 0.2, height: 0.5 }],
    ['fit-height', null, { y: 0, height: 1, x: 0.1, width: 0.4 }],
    ['reset-rotation', null, { rotation: 0, opacity: 0.5 }],
    ['reset-border-radius', null, { border_radius: 0, corner_smoothing: 0, rotation: 45 }],
    ['reset', 4 / 3, { height: 1, width: 0.75, x: 0.125, y: 0, rotation: 0, opacity: 1, crop_left: 0.1, border_radius: 30 }],
    ['reset', 21 / 9, { width: 1, height: 16 / 21, x: 0, y: (1 - 16 / 21) / 2 }],
    ['reset', 16 / 9, { width: 1, height: 1, x: 0, y: 0 }],
    ['reset', null, { width: 1, height: 1, x: 0, y: 0, corner_smoothing: 40 }],
  ])('%s (aspect %s)', (action, aspect, expected) => {
    const result = applyLayerAction(start, action, aspect);
    for (const [key, value] of Object.entries(expected)) expect(result[key as keyof LayerTransform], key).toBeCloseTo(value, 9);
    expect(start.x).toBe(0.1);
  });

  it.each([
    [{ key: 'R', ctrlKey: true, metaKey: false, shiftKey: true }, 'reset-rotation'],
    [{ key: 'r', ctrlKey: true, metaKey: false, shiftKey: false }, 'reset'],
    [{ key: 'd', ctrlKey: false, metaKey: true, shiftKey: false }, 'center-both'],
    [{ key: 'f', ctrlKey: true, metaKey: false, shiftKey: false }, 'fill'],
    [{ key: 'f', ctrlKey: false, metaKey: false, shiftKey: false }, null],
    [{ key: 'x', ctrlKey: true, metaKey: false, shiftKey: false }, null],
  ])('keys %o: %s', (event, action) => expect(shortcutAction(event)).toBe(action));
});

describe('crop limits', () => {
  const t = (fields: Partial<LayerTransform>) => ({ ...defaultTransform(0), ...fields });
  it.each([
    ['a free crop', t({}), 'crop_left', 0.3, 0.3],
    ['at most 0.9', t({}), 'crop_right', 0.95, 0.9],
    ['at least 0', t({}), 'crop_top', -0.2, 0],
    ['short of the opposite crop', t({ crop_left: 0.5 }), 'crop_right', 0.5, 0.48],
    ['short of the opposite crop, top and bottom', t({ crop_bottom: 0.6 }), 'crop_top', 0.45, 0.38],
    ['nothing beside a crop that leaves no room', t({ crop_top: 0.99 }), 'crop_bottom', 0.1, 0],
    ['a value that is no number is none', t({}), 'crop_left', Number.NaN, 0],
  ] as const)('%s', (_, transform, key, value, expected) => {
    expect(limitCrop(transform, key, value)).toBeCloseTo(expected, 9);
  });
});
