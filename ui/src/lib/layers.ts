// Layers of a scene: new layers, the list operations of the layer editor and
// its placement actions. The list order is the stacking order from the back,
// and every operation keeps z_index equal to the position.
import type { Layer, LayerTransform, LayerType } from '../api/types';

export const minimumLayerSize = 0.02;
export const maximumCrop = 0.9;
export const maximumBorderRadius = 200;
// What two opposite crops leave of the picture at least: a box that shows
// none of it has no size to crop from.
export const minimumCropRemainder = 0.02;

export type CropKey = 'crop_top' | 'crop_right' | 'crop_bottom' | 'crop_left';
const oppositeCrop: Record<CropKey, CropKey> = {
  crop_top: 'crop_bottom',
  crop_bottom: 'crop_top',
  crop_left: 'crop_right',
  crop_right: 'crop_left',
};

// The most a crop may take beside the opposite one.
export function cropLimit(opposite: number): number {
  return Math.max(Math.min(maximumCrop, 1 - opposite - minimumCropRemainder), 0);
}

// `value` for the crop `key`, kept within 0..0.9 and short of the opposite crop.
export function limitCrop(transform: LayerTransform, key: CropKey, value: number): number {
  const wanted = Number.isFinite(value) ? value : 0;
  return Math.min(Math.max(wanted, 0), cropLimit(transform[oppositeCrop[key]]));
}

export function newId(): string {
  return crypto.randomUUID();
}

// "camera_source" -> "Camera Source": the first "_" becomes a blank.
export function defaultLayerName(type: LayerType): string {
  return type
    .replace('_', ' ')
    .split(' ')
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

export function defaultTransform(zIndex: number): LayerTransform {
  return {
    x: 0,
    y: 0,
    width: 1,
    height: 1,
    rotation: 0,
    opacity: 1,
    z_index: zIndex,
    crop_top: 0,
    crop_right: 0,
    crop_bottom: 0,
    crop_left: 0,
    border_radius: 0,
    corner_smoothing: 0,
  };
}

export function createLayer(type: LayerType, zIndex: number, firstVideoInput: string | null): Layer {
  return {
    id: newId(),
    name: defaultLayerName(type),
    type,
    source_id: type === 'camera_source' ? firstVideoInput : null,
    visible: true,
    transform: defaultTransform(zIndex),
    color: type === 'color' ? '#000000' : null,
    image_path: null,
    text: type === 'text' ? 'Text' : null,
    font_family: type === 'text' ? 'sans-serif' : null,
    font_size: type === 'text' ? 48 : null,
    text_color: type === 'text' ? '#ffffff' : null,
  };
}

export function cloneLayers(layers: Layer[]): Layer[] {
  return JSON.parse(JSON.stringify(layers)) as Layer[];
}

function renumbered(layers: Layer[]): Layer[] {
  return layers.map((layer, index) => ({ ...layer, transform: { ...layer.transform, z_index: index } }));
}

export function moveLayer(layers: Layer[], index: number, direction: -1 | 1): Layer[] {
  const other = index + direction;
  if (index < 0 || index >= layers.length || other < 0 || other >= layers.length) return layers;
  const result = [...layers];
  [result[index], result[other]] = [result[other], result[index]];
  return renumbered(result);
}

export function duplicateLayer(layers: Layer[], index: number): { layers: Layer[]; copy: Layer } {
  const copy: Layer = { ...cloneLayers([layers[index]])[0], id: newId(), name: `${layers[index].name} (copy)` };
  const result = [...layers.slice(0, index + 1), copy, ...layers.slice(index + 1)];
  const numbered = renumbered(result);
  return { layers: numbered, copy: numbered[index + 1] };
}

// Visible layers in drawing order.
export function drawingOrder(layers: Layer[]): Layer[] {
  return layers.filter((layer) => layer.visible).sort((a, b) => a.transform.z_index - b.transform.z_index);
}

export type LayerAction =
  | 'center-both'
  | 'center-h'
  | 'center-v'
  | 'fill'
  | 'fit-width'
  | 'fit-height'
  | 'reset-rotation'
  | 'reset-border-radius'
  | 'reset';

// `aspect` is the source picture's width over its height, when known.
export function applyLayerAction(transform: LayerTransform, action: LayerAction, aspect: number | null = null): LayerTransform {
  const t = { ...transform };
  const centre = () => {
    t.x = (1 - t.width) / 2;
    t.y = (1 - t.height) / 2;
  };
  switch (action) {
    case 'center-both':
      centre();
      break;
    case 'center-h':
      t.x = (1 - t.width) / 2;
      break;
    case 'center-v':
      t.y = (1 - t.height) / 2;
      break;
    case 'fill':
      Object.assign(t, { x: 0, y: 0, width: 1, height: 1 });
      break;
    case 'fit-width':
      Object.assign(t, { x: 0, width: 1 });
      break;
    case 'fit-height':
      Object.assign(t, { y: 0, height: 1 });
      break;
    case 'reset-rotation':
      t.rotation = 0;
      break;
    case 'reset-border-radius':
      t.border_radius = 0;
      t.corner_smoothing = 0;
      break;
    case 'reset': {
      t.rotation = 0;
      t.opacity = 1;
      if (aspect !== null && Number.isFinite(aspect) && aspect > 0) {
        const ratio = aspect / (16 / 9);
        if (ratio >= 1) Object.assign(t, { width: 1, height: 1 / ratio });
        else Object.assign(t, { width: ratio, height: 1 });
      } else Object.assign(t, { width: 1, height: 1 });
      centre();
      break;
    }
  }
  return t;
}

// The editor's keys (Ctrl or Command), or null for a key it leaves alone.
export function shortcutAction(event: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): LayerAction | null {
  if (!event.ctrlKey && !event.metaKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'r') return event.shiftKey ? 'reset-rotation' : 'reset';
  if (event.shiftKey) return null;
  if (key === 'd') return 'center-both';
  if (key === 'f') return 'fill';
  return null;
}

// "N layer" or "N layers".
export function layerCountText(count: number): string {
  return `${count} layer${count === 1 ? '' : 's'}`;
}
