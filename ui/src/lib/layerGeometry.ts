// Geometry of the layer editor's canvas: boxes, handles, hit tests and what
// each drag does to a layer's transform. Canvas pixels throughout, except the
// drag's travel, which is in fractions of the frame.
import type { Layer, LayerTransform } from '../api/types';
import { cropLimit, defaultTransform, maximumBorderRadius, maximumCrop, minimumCropRemainder, minimumLayerSize } from './layers';

export const editorWidth = 960;
export const editorHeight = 540;
export const handleReach = 12;
export const rotateHandleDistance = 24;

export type ResizeHandle = 'nw' | 'ne' | 'sw' | 'se' | 'n' | 's' | 'w' | 'e';
export type Handle = 'rotate' | 'radius' | 'smoothing' | ResizeHandle;
export const resizeHandles: ResizeHandle[] = ['nw', 'ne', 'sw', 'se', 'n', 's', 'w', 'e'];

export interface Point {
  x: number;
  y: number;
}
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export function layerBox(t: LayerTransform, canvasWidth: number, canvasHeight: number): Box {
  return { left: t.x * canvasWidth, top: t.y * canvasHeight, width: t.width * canvasWidth, height: t.height * canvasHeight };
}

export function radiusPixels(t: LayerTransform, canvasWidth: number): number {
  return t.border_radius * (canvasWidth / 960);
}

// The point turned by `degrees` (clockwise on screen) about `centre`.
export function rotatePoint(point: Point, centre: Point, degrees: number): Point {
  const a = (degrees * Math.PI) / 180;
  const dx = point.x - centre.x;
  const dy = point.y - centre.y;
  return { x: centre.x + dx * Math.cos(a) - dy * Math.sin(a), y: centre.y + dx * Math.sin(a) + dy * Math.cos(a) };
}

function centreOf(box: Box): Point {
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
}

// Where the radius handle sits from the top-left corner.
export function radiusHandleOffset(radius: number, box: Box): number {
  return Math.max(Math.min(radius, box.width / 2, box.height / 2), 16);
}

export function smoothingHandleOffset(radius: number, smoothing: number, box: Box): number {
  return Math.min(radius * (1 + 0.6 * (smoothing / 100)), box.width / 2, box.height / 2);
}

// Handle centres in the layer's own (unrotated) frame.
export function handlePositions(t: LayerTransform, canvasWidth: number, canvasHeight: number): [Handle, Point][] {
  const box = layerBox(t, canvasWidth, canvasHeight);
  const r = radiusPixels(t, canvasWidth);
  const { left, top, width, height } = box;
  const right = left + width;
  const bottom = top + height;
  const midX = left + width / 2;
  const midY = top + height / 2;
  const q = radiusHandleOffset(r, box);
  const list: [Handle, Point][] = [
    ['rotate', { x: midX, y: top - rotateHandleDistance }],
    ['radius', { x: left + q, y: top + q }],
  ];
  if (r > 0) list.push(['smoothing', { x: left + smoothingHandleOffset(r, t.corner_smoothing, box), y: top }]);
  const corners: Record<ResizeHandle, Point> = {
    nw: { x: left, y: top },
    ne: { x: right, y: top },
    sw: { x: left, y: bottom },
    se: { x: right, y: bottom },
    n: { x: midX, y: top },
    s: { x: midX, y: bottom },
    w: { x: left, y: midY },
    e: { x: right, y: midY },
  };
  for (const handle of resizeHandles) list.push([handle, corners[handle]]);
  return list;
}

// The pointer in the layer's own frame.
export function intoLayerFrame(point: Point, t: LayerTransform, canvasWidth: number, canvasHeight: number): Point {
  return rotatePoint(point, centreOf(layerBox(t, canvasWidth, canvasHeight)), -t.rotation);
}

export function hitTestHandle(point: Point, t: LayerTransform, canvasWidth = editorWidth, canvasHeight = editorHeight): Handle | null {
  const local = intoLayerFrame(point, t, canvasWidth, canvasHeight);
  for (const [handle, at] of handlePositions(t, canvasWidth, canvasHeight))
    if (Math.abs(local.x - at.x) < handleReach && Math.abs(local.y - at.y) < handleReach) return handle;
  return null;
}

// The topmost visible layer whose unrotated box holds the point.
export function hitTestLayer(point: Point, layers: Layer[], canvasWidth = editorWidth, canvasHeight = editorHeight): Layer | null {
  const candidates = layers.filter((layer) => layer.visible).sort((a, b) => b.transform.z_index - a.transform.z_index);
  for (const layer of candidates) {
    const box = layerBox(layer.transform, canvasWidth, canvasHeight);
    if (point.x >= box.left && point.x <= box.left + box.width && point.y >= box.top && point.y <= box.top + box.height)
      return layer;
  }
  return null;
}

export function cursorFor(handle: Handle | null, overLayer: boolean): string {
  switch (handle) {
    case 'nw':
    case 'se':
      return 'nwse-resize';
    case 'ne':
    case 'sw':
      return 'nesw-resize';
    case 'n':
    case 's':
      return 'ns-resize';
    case 'w':
    case 'e':
    case 'smoothing':
      return 'ew-resize';
    case 'rotate':
      return 'grab';
    case 'radius':
      return 'crosshair';
    default:
      return overLayer ? 'move' : 'default';
  }
}

// The size badge: sizes of a 1920 x 1080 frame.
export function sizeBadgeText(t: LayerTransform): string {
  return `${Math.round(t.width * 1920)} × ${Math.round(t.height * 1080)}`;
}

// Screen coordinates into canvas pixels, whatever size the canvas is shown at.
export function canvasPoint(
  client: Point,
  rect: { left: number; top: number; width: number; height: number },
  canvasWidth = editorWidth,
  canvasHeight = editorHeight,
): Point {
  return {
    x: ((client.x - rect.left) / (rect.width || 1)) * canvasWidth,
    y: ((client.y - rect.top) / (rect.height || 1)) * canvasHeight,
  };
}

export type DragKind = 'move' | Handle;

export interface Drag {
  kind: DragKind;
  start: Point; // canvas pixels
  transform: LayerTransform; // at the press
}

export interface DragModifiers {
  shift: boolean;
  alt: boolean;
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

// The transform after the pointer moved to `point` (canvas pixels). A value
// that would not be a finite number (a box without width or height) keeps
// the value at the press: the core stores numbers only.
export function dragTransform(
  drag: Drag,
  point: Point,
  modifiers: DragModifiers,
  canvasWidth = editorWidth,
  canvasHeight = editorHeight,
): LayerTransform {
  const t = unguardedDragTransform(drag, point, modifiers, canvasWidth, canvasHeight);
  const fallback = defaultTransform(drag.transform.z_index);
  for (const key of Object.keys(t) as (keyof LayerTransform)[])
    if (!Number.isFinite(t[key])) t[key] = Number.isFinite(drag.transform[key]) ? drag.transform[key] : fallback[key];
  return t;
}

function unguardedDragTransform(
  drag: Drag,
  point: Point,
  modifiers: DragModifiers,
  canvasWidth = editorWidth,
  canvasHeight = editorHeight,
): LayerTransform {
  const s = drag.transform;
  const t = { ...s };
  const dx = (point.x - drag.start.x) / canvasWidth;
  const dy = (point.y - drag.start.y) / canvasHeight;
  const box = layerBox(s, canvasWidth, canvasHeight);
  switch (drag.kind) {
    case 'move':
      t.x = s.x + dx;
      t.y = s.y + dy;
      return t;
    case 'rotate': {
      const centre = centreOf(box);
      let angle = (Math.atan2(point.x - centre.x, -(point.y - centre.y)) * 180) / Math.PI;
      angle = modifiers.shift ? Math.round(angle / 15) * 15 : Math.round(angle * 10) / 10;
      if (angle < 0) angle += 360;
      t.rotation = angle;
      return t;
    }
    case 'radius': {
      const local = intoLayerFrame(point, s, canvasWidth, canvasHeight);
      const d = (local.x - box.left + (local.y - box.top)) / 2;
      t.border_radius = clamp(Math.round((d * 960) / canvasWidth), 0, maximumBorderRadius);
      return t;
    }
    case 'smoothing': {
      const r = radiusPixels(s, canvasWidth);
      if (r <= 0) return t;
      const local = intoLayerFrame(point, s, canvasWidth, canvasHeight);
      const e = local.x - box.left;
      t.corner_smoothing = Math.round(clamp((e / r - 1) / 0.6, 0, 1) * 100);
      return t;
    }
    default:
      if (modifiers.alt) return cropTransform(s, drag.kind, dx, dy);
      if (modifiers.shift && drag.kind.length === 2) return aspectResize(s, drag.kind, dx, dy);
      return plainResize(s, drag.kind, dx, dy);
  }
}

// Two opposite crops as a drag starts from them: a pair that leaves less than
// the least remainder (stored before that limit) is scaled down to leave it.
function visiblePair(first: number, second: number): [number, number] {
  const a = clamp(first, 0, maximumCrop);
  const b = clamp(second, 0, maximumCrop);
  const most = 1 - minimumCropRemainder;
  if (a + b <= most) return [a, b];
  return [(a * most) / (a + b), (b * most) / (a + b)];
}

function cropTransform(s: LayerTransform, handle: ResizeHandle, dx: number, dy: number): LayerTransform {
  const t = { ...s };
  [t.crop_left, t.crop_right] = visiblePair(s.crop_left, s.crop_right);
  [t.crop_top, t.crop_bottom] = visiblePair(s.crop_top, s.crop_bottom);
  const fullWidth = s.width / (1 - t.crop_left - t.crop_right);
  const fullHeight = s.height / (1 - t.crop_top - t.crop_bottom);
  const originX = s.x - t.crop_left * fullWidth;
  const originY = s.y - t.crop_top * fullHeight;
  // A box without width or height has nothing to crop along that axis.
  const alongX = fullWidth > 0;
  const alongY = fullHeight > 0;
  if (alongX && handle.includes('w')) t.crop_left = clamp(t.crop_left + dx / fullWidth, 0, cropLimit(t.crop_right));
  if (alongX && handle.includes('e')) t.crop_right = clamp(t.crop_right - dx / fullWidth, 0, cropLimit(t.crop_left));
  if (alongY && handle.includes('n')) t.crop_top = clamp(t.crop_top + dy / fullHeight, 0, cropLimit(t.crop_bottom));
  if (alongY && handle.includes('s')) t.crop_bottom = clamp(t.crop_bottom - dy / fullHeight, 0, cropLimit(t.crop_top));
  t.x = originX + t.crop_left * fullWidth;
  t.y = originY + t.crop_top * fullHeight;
  t.width = fullWidth * (1 - t.crop_left - t.crop_right);
  t.height = fullHeight * (1 - t.crop_top - t.crop_bottom);
  return t;
}

function aspectResize(s: LayerTransform, handle: ResizeHandle, dx: number, dy: number): LayerTransform {
  const t = { ...s };
  const k = s.width / s.height;
  const horizontal = Math.abs(dx) >= Math.abs(dy);
  const towardsEast = handle.includes('e');
  const towardsSouth = handle.includes('s');
  let width = horizontal
    ? s.width + (towardsEast ? dx : -dx)
    : (s.height + (towardsSouth ? dy : -dy)) * k;
  width = Math.max(width, minimumLayerSize);
  const height = Math.max(width / k, minimumLayerSize);
  t.width = width;
  t.height = height;
  if (handle.includes('w')) t.x = s.x + s.width - width;
  if (handle.includes('n')) t.y = s.y + s.height - height;
  return t;
}

function plainResize(s: LayerTransform, handle: ResizeHandle, dx: number, dy: number): LayerTransform {
  const t = { ...s };
  if (handle.includes('e')) t.width = Math.max(s.width + dx, minimumLayerSize);
  if (handle.includes('s')) t.height = Math.max(s.height + dy, minimumLayerSize);
  if (handle.includes('w') && s.width - dx >= minimumLayerSize) {
    t.x = s.x + dx;
    t.width = s.width - dx;
  }
  if (handle.includes('n') && s.height - dy >= minimumLayerSize) {
    t.y = s.y + dy;
    t.height = s.height - dy;
  }
  return t;
}
